// daemonize: the classic double detach and the pid file.  Every failure of
// Daemonize ends the process with status 1 after one log line; the pid file
// operations report by their result.
#include "daemon/main/daemonize.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/core/log.h"
#include "platform/common/paths.h"

namespace orvodtv {

#define LOG_UNIT "daemonize"

namespace {

// Closes [0, limit).  close_range does it in one call; the loop is the
// fallback for kernels without it (it costs one syscall per descriptor).
void CloseAllBelow(rlim_t limit) {
  if (limit == 0) return;
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 0u, static_cast<unsigned>(limit - 1), 0u) == 0) return;
#endif
  for (rlim_t fd = 0; fd < limit; ++fd) close(static_cast<int>(fd));
}

}  // namespace

void Daemonize(const char* ident) {
  // Group and others may read what the daemon creates (the media indexer
  // reads recordings, the web programs the state files) but never write it.
  umask(022);

  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) < 0) {
    LOG("%s: can't get file limit", ident);
    exit(1);
  }

  pid_t pid = fork();
  if (pid < 0) {
    LOG("%s: can't fork", ident);
    exit(1);
  }
  if (pid != 0) exit(0);
  setsid();

  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  if (sigaction(SIGHUP, &sa, nullptr) < 0) {
    LOG("%s: can't ignor ", ident);
    exit(1);
  }

  // The second fork leaves a process that is no session leader and so can
  // never acquire a controlling terminal again.
  pid = fork();
  if (pid < 0) {
    LOG("%s: can't fork a second time", ident);
    exit(1);
  }
  if (pid != 0) exit(0);

  if (chdir("/") < 0) {
    LOG("%s: can't change directory to /", ident);
    exit(1);
  }

  CloseAllBelow(rl.rlim_max == RLIM_INFINITY ? 1024 : rl.rlim_max);

  int fd0 = open("/dev/null", O_RDWR);
  int fd1 = dup(0);
  int fd2 = dup(0);

  openlog(ident, LOG_CONS, LOG_DAEMON);
  if (fd0 != 0 || fd1 != 1 || fd2 != 2) {
    syslog(LOG_ERR, "unexpected file descriptors %d %d %d", fd0, fd1, fd2);
    exit(1);
  }
}

int WritePidFile(const char* name) {
  std::string path = paths::PidFile(name);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    LOG("can't open %s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  if (ftruncate(fd, 0) < 0) {
    LOG("can't empty %s: %s", path.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  char buf[32];
  int len = snprintf(buf, sizeof buf, "%ld", static_cast<long>(getpid()));
  // The terminating zero byte is part of the file's format.
  ssize_t want = len + 1;
  if (write(fd, buf, static_cast<size_t>(want)) != want) {
    LOG("can't write %s: %s", path.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  close(fd);
  return 0;
}

long ReadPidFile(const char* name) {
  std::string path = paths::PidFile(name);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOG("can't open %s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  char buf[17] = {};
  ssize_t n;
  do {
    n = read(fd, buf, 16);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    LOG("can't return %s: %s", path.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  close(fd);
  long pid = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    pid = pid * 10 + (buf[i] - '0');
    if (pid > 0x7fffffffL) return 0;  // no process has such an id
  }
  return pid;
}

bool ProcessExists(pid_t pid) {
  if (pid <= 0) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (!f) return false;
  char line[512] = {};
  bool alive = true;
  if (fgets(line, sizeof line, f)) {
    // "pid (comm) S ...": the state letter follows the last parenthesis.
    const char* rp = strrchr(line, ')');
    if (rp && rp[1] == ' ' && (rp[2] == 'Z' || rp[2] == 'X')) alive = false;
  }
  fclose(f);
  return alive;
}

pid_t RunningPid(const char* name) {
  long pid = ReadPidFile(name);
  if (pid <= 0) return 0;
  return ProcessExists(static_cast<pid_t>(pid)) ? static_cast<pid_t>(pid) : 0;
}

}  // namespace orvodtv
