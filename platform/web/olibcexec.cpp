// olibcexec: fork, execv with an argument vector, wait.
#include "platform/web/olibcexec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

int OLIBCExec(const char* program, const char* arg1, const char* arg2, const char* arg3,
              const char* arg4) {
  if (!program || program[0] != '/') return 0;
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const char* a : {arg1, arg2, arg3, arg4}) {
    if (!a) break;
    argv.push_back(const_cast<char*>(a));
  }
  argv.push_back(nullptr);

  // A caller that ignores SIGCHLD would have its children reaped by the
  // kernel and waitpid would fail; wait with the default action in place.
  struct sigaction dfl = {}, old = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, &old);

  int result = 0;
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      if (fd > 2) close(fd);
    }
    execv(program, argv.data());
    _exit(127);
  }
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
