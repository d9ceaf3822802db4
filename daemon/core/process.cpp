// process: child programs.  See process.h.
#include "daemon/core/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/common/spawn.h"
#include "platform/index/orvoindex.h"

namespace orvodtv {

namespace {

void proc_SleepMs(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace

// WNOWAIT leaves the ended child for the reaper, which owns its exit status.
bool ChildEnded(pid_t pid) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid == pid;
}

void EndSpawned(pid_t pid) {
  if (!ChildEnded(pid)) kill(pid, SIGINT);
  WaitChild(pid);
}

// Waits for exactly `pid` (restarting after signals).  Its exit code, 128 +
// the signal for a child killed by one, -1 when it cannot be waited for.
int WaitChild(pid_t pid) {
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid, &st, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

int StartProgram(const std::string& path, const std::vector<std::string>& argv) {
  return StartProgramReady(path, argv, nullptr);
}

int StartProgramReady(const std::string& path, const std::vector<std::string>& argv,
                      const ProgramReady& ready, int input_fd) {
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = SpawnProgram(path, argv, input_fd);
  if (pid < 0) return -1;
  return AwaitProgram(pid, ready, t0);
}

pid_t SpawnProgram(const std::string& path, const std::vector<std::string>& argv, int input_fd,
                   const std::vector<std::string>& env) {
  // The child holds none of the daemon's sockets (the HTTP port, the
  // command socket) beyond the daemon's own life, and none of its signal
  // handlers; a SIGINT ignored by whoever started the daemon must not make
  // it deaf to our stop requests.
  spawn::Options opt;
  if (input_fd >= 0) opt.in = input_fd;
  if (!env.empty()) {
    std::vector<std::string> all;
    for (char** e = environ; e && *e; ++e) {
      bool replaced = false;
      for (const std::string& v : env)
        replaced = replaced || strncmp(*e, v.c_str(), v.find('=') + 1) == 0;
      if (!replaced) all.emplace_back(*e);
    }
    all.insert(all.end(), env.begin(), env.end());
    opt.env = std::move(all);
  }
  // A program that cannot be executed is a failed start at once.
  return spawn::Start(path, argv, opt);
}

int AwaitProgram(pid_t pid, const ProgramReady& ready, const struct timespec& since) {
  // The grace second: a program that cannot run (or gives up at once) ends
  // within it.  We watch our own child rather than sleeping blind, so a
  // failed start is known early and other children's exits do not cut the
  // wait short; a child that is ready ends the second early.  The end is
  // tested after readiness, so a child that served and died at once still
  // counts as failed.
  for (;;) {
    bool is_ready = ready && ready(pid);
    if (ChildEnded(pid)) {
      // Its pid is in no slot yet, so the child table has no use for its exit.
      WaitChild(pid);
      return -1;
    }
    if (is_ready) break;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ms = (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
    if (ms >= 1000) break;
    proc_SleepMs(ms < 100 ? 5 : 10);
  }
  return static_cast<int>(pid);
}

int RemoveTree(const std::string& path) {
  spawn::Options opt;
  opt.in = opt.out = opt.err = spawn::kKeep;
  pid_t pid = spawn::Start("/bin/rm", {"/bin/rm", "-rf", path}, opt);
  if (pid < 0) return -1;
  // Waiting for our own pid is enough to keep the main loop's reaping away
  // from this child: both run on the main thread.
  return WaitChild(pid);
}

int IndexAddFile(const std::string& path) {
  // The indexer's queue is appended in the child, as the platform's call
  // does it, on the daemon's own descriptors.
  spawn::Options opt;
  opt.in = opt.out = opt.err = spawn::kKeep;
  opt.close_others = false;
  pid_t pid = spawn::Fork(opt);
  if (pid < 0) return -1;
  if (pid == 0) {
    OLIBOrvoIndexAdd(path.c_str(), 1);
    _exit(1);
  }
  return WaitChild(pid);
}

int RunAndReadLine(const std::string& command, char* out, size_t size) {
  if (!out || size == 0) return -1;
  FILE* p = popen(command.c_str(), "re");
  if (!p) return -1;
  std::string line(size, '\0');
  char* got = fgets(&line[0], static_cast<int>(size), p);
  pclose(p);
  if (!got) return -1;
  size_t n = strlen(line.c_str());
  if (n == 0) return -1;
  memcpy(out, line.c_str(), n + 1);
  return static_cast<int>(n);
}

}  // namespace orvodtv
