// olibcexec: run a platform program from an argument vector and wait.
#include "platform/web/olibcexec.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/common/spawn.h"

int OLIBCExec(const char* program, const char* arg1, const char* arg2, const char* arg3,
              const char* arg4) {
  if (!program || program[0] != '/') return 0;
  std::vector<std::string> argv{program};
  for (const char* a : {arg1, arg2, arg3, arg4}) {
    if (!a) break;
    argv.push_back(a);
  }

  // A caller that ignores SIGCHLD would have its children reaped by the
  // kernel and waitpid would fail; wait with the default action in place.
  struct sigaction dfl = {}, old = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, &old);

  // The program gets the caller's signals and descriptors as they are, only
  // its standard streams go to /dev/null.
  spawn::Options opt;
  opt.close_others = false;
  opt.signals = spawn::Signals::kKeep;
  int result = 0;
  pid_t pid = spawn::Start(program, argv, opt);
  if (pid > 0) {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    result = (r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 1 : 0;
  }
  sigaction(SIGCHLD, &old, nullptr);
  return result;
}
