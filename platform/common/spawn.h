// spawn: one way for every program of the package to start a child process.
//
// A child gets exactly what its starter asks for: its standard streams, the
// descriptors it is handed and no others, its signal set-up, its process
// group, its identity, its environment and working directory.  Everything
// is prepared before the fork; between fork and exec the child makes only
// system calls, so the daemon's threads cannot leave a lock behind that the
// child would wait on for ever.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace spawn {

// Sources of a standard descriptor besides an open descriptor of ours.
constexpr int kNull = -1;  // /dev/null, open for reading and writing
constexpr int kKeep = -2;  // whatever we have under that number

enum class Signals {
  kDefault,  // every disposition back to the default, nothing blocked
  kKeep,     // ours: ignored stays ignored, our mask stays
};

enum class Group {
  kSame,      // ours
  kOwn,       // a new process group led by the child
  kSession,   // a new session (and group), without a controlling terminal
  kDetached,  // a new session, and a grandchild: nobody's child but init's
};

// Who the child runs as.  Changing identity needs root; the caller decides
// when to ask for it.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;    // the whole supplementary list (empty: none)
  bool bind_low_ports = false;  // keep the right to listen below port 1024
};

struct Options {
  int in = kNull;
  int out = kNull;
  int err = kNull;
  // Further descriptors: (ours, the number the child gets).  Any order and
  // any numbers, a swap included.
  std::vector<std::pair<int, int>> fds;
  // Closes every other descriptor, also those without close-on-exec: a
  // child must not hold a socket or lock of ours past our own life.
  bool close_others = true;
  Signals signals = Signals::kDefault;
  Group group = Group::kSame;
  const Identity* as = nullptr;           // null: as we are
  std::optional<int> nice;                // the child's scheduling niceness
  int parent_death_signal = 0;            // sent to the child when we die (0: none)
  std::string cwd;                        // "": ours
  // The whole environment (none: ours); exec gives it, so Start only.
  std::optional<std::vector<std::string>> env;
  // Fork only: the exit status of a child whose set-up failed.
  int fail_status = 127;
};

// Runs `path` (absolute) with `argv` in a child.  Returns once the program
// runs: its pid, or -1 with the failed step and its reason in `err` when
// the child could not be set up or the program could not be executed (that
// child is collected here).  A detached child is not ours to wait for.
pid_t Start(const std::string& path, const std::vector<std::string>& argv, const Options& opt,
            std::string* err = nullptr);

// A child that runs our own code.  Returns 0 in the child, set up as asked;
// in the parent the child's pid, or -1 (nothing was started, or a detached
// child's set-up failed).  A child whose set-up fails ends with
// `fail_status`.  In a threaded program the child may only call what is
// safe after fork.
pid_t Fork(const Options& opt);

}  // namespace spawn
