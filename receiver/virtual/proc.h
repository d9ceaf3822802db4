// proc: how the package's programs run their helpers (VLC, ffmpeg).
//
// The daemon starts tune, cvlc, scan and orvodvbepg and stops them with
// SIGINT (SIGTERM when the tuner under a player goes away).  Each of them
// stays the parent of its helper, so the daemon's start-up clean-up still
// finds it by name, and passes a stop on to the helper before it ends: no
// helper outlives its program.  Stop signals are therefore never handled
// asynchronously: InitSignals() blocks them and Supervise() reads them from a
// signalfd while it waits for the helper.  A helper also gets SIGKILL when
// its program dies without a chance to pass anything on (parent-death signal).
//
// VLC refuses to run as root, and a media decoder should not: helpers that
// decode outside input run under an unprivileged Identity.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vproc {

// Who a helper runs as.  uid 0 means "as we are" (root stays root); a
// program that is not root itself runs its helpers as itself.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;   // supplementary groups (empty: none)
  std::string home = "/";
  bool bind_low_ports = false; // keep the right to listen on ports below 1024
};

// The unprivileged user of the player setting (paths::PlayerConfFile(),
// members "user" and "group", default nobody and nogroup).  False with a
// message when the user or group does not exist.
bool PlayerIdentity(Identity* out, std::string* err);

// The identity of a numeric owner: its passwd entry's home when it has one,
// the given group and no supplementary groups.
Identity OwnerIdentity(uid_t uid, gid_t gid);

// Blocks SIGINT, SIGTERM, SIGHUP and SIGCHLD and opens the signalfd that
// Supervise() and StopRequested() read.  Call once, first thing in main().
bool InitSignals();

// True once a stop signal (SIGINT, SIGTERM, SIGHUP) has arrived.  Polls the
// signalfd without waiting; cheap enough for every loop iteration.
bool StopRequested();

// Waits up to `ms` milliseconds or until a stop signal arrives; true when a
// stop arrived (the time then did not necessarily pass).
bool SleepUnlessStopped(int ms);

struct SpawnOptions {
  const Identity* as = nullptr;       // null: run as we are
  int stdin_fd = -1;                  // -1: /dev/null
  int stdout_fd = -1;                 // -1: /dev/null
  int stderr_fd = -1;                 // -1: /dev/null
  std::vector<std::pair<int, int>> fds;  // (open fd, number it gets in the helper)
  std::vector<std::string> env;       // the helper's whole environment
  std::string cwd;                    // "": stay where we are
};

// Starts argv[0] (an absolute path) through spawn::Start.  The helper gets
// the default signal mask and dispositions back.  Returns the pid once it
// runs, or -1 with a message (also when it could not be executed).
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& opt, std::string* err);

enum class End {
  kExited,    // the helper ended by itself
  kStopped,   // we received a stop signal and passed it on
  kDeadline,  // the deadline came and we stopped the helper
};

struct Outcome {
  End how = End::kExited;
  int status = 0;       // helper's exit status, or 128 + signal number
  int stop_signal = 0;  // the stop signal we received (kStopped)
};

// Waits for the helper `pid`.  When a stop signal arrives or `deadline_ms`
// (milliseconds from now; negative: none) passes, sends the helper SIGINT,
// gives it `grace_ms` to end and then kills it.  Lines the helper writes to
// `line_fd` (a pipe's read end; -1: none) are handed to `on_line` as they
// come.  Always reaps the helper.
Outcome Supervise(pid_t pid, long deadline_ms, int line_fd,
                  const std::function<void(const std::string&)>& on_line = nullptr,
                  int grace_ms = 3000);

// A small environment for a helper: PATH, HOME of the identity, and LANG,
// LC_ALL and TZ when we have them.
std::vector<std::string> HelperEnv(const Identity* as);

}  // namespace vproc
