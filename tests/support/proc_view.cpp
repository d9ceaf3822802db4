// proc_view: a process's state from /proc.  See proc_view.h.
#include "tests/support/proc_view.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/harness.h"

namespace th {

namespace {

// Reads the whole file in binary so the NUL separators of environ survive; a file that cannot be
// opened yields an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// readlink writes no terminating NUL, so the returned length n bounds the string; any failure,
// such as a closed descriptor or a process that is gone, gives "".
std::string Link(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// The key matches only right after a newline and right before ":\t", so "Uid" cannot match inside
// a longer key name. The caller prepends "\n" so that the first line matches too. For "Gid" the
// value starts 3 + 3 = 6 characters after the newline. When no newline follows, npos makes substr
// take the rest.
std::string StatusField(const std::string& status, const std::string& key) {
  size_t at = status.find("\n" + key + ":\t");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  return status.substr(at, status.find('\n', at) - at);
}

// An absent field gives 0 rather than letting stoull throw on an empty string.
uint64_t Hex(const std::string& s) { return s.empty() ? 0 : std::stoull(s, nullptr, 16); }

}  // namespace

ProcView LookAtProcess(pid_t pid) {
  ProcView v;
  const std::string dir = "/proc/" + std::to_string(pid);
  // Each entry other than "." and ".." is named by a descriptor number; a process that is gone
  // leaves every field at its default.
  if (DIR* d = opendir((dir + "/fd").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') v.fds[atoi(e->d_name)] = Link(dir + "/fd/" + e->d_name);
    closedir(d);
  }
  const std::string status = "\n" + ReadAll(dir + "/status");
  v.blocked = Hex(StatusField(status, "SigBlk"));
  v.ignored = Hex(StatusField(status, "SigIgn"));
  v.caught = Hex(StatusField(status, "SigCgt"));
  v.ambient = Hex(StatusField(status, "CapAmb"));
  v.uid = StatusField(status, "Uid");
  v.gid = StatusField(status, "Gid");
  v.groups = StatusField(status, "Groups");
  // "pid (comm) state ppid pgrp session tty tpgid flags ... priority nice"
  const std::string stat = ReadAll(dir + "/stat");
  // The name in parentheses may hold spaces and ')', so the last ')' ends it. rp + 2 skips ") ",
  // leaving f[0] as the state, f[1] to f[3] as ppid, pgrp and session, and f[16] as nice, which
  // the size check makes sure exists.
  size_t rp = stat.rfind(')');
  if (rp != std::string::npos && rp + 2 <= stat.size()) {
    std::istringstream rest(stat.substr(rp + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    if (f.size() > 16) {
      v.ppid = std::stol(f[1]);
      v.pgrp = std::stol(f[2]);
      v.session = std::stol(f[3]);
      v.nice = std::stol(f[16]);
    }
  }
  v.cwd = Link(dir + "/cwd");
  const std::string env = ReadAll(dir + "/environ");
  // Each entry ends in NUL, so the last NUL moves at to env.size() and ends the loop without an
  // empty entry; a missing final NUL still keeps the tail.
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    v.env.push_back(env.substr(at, end - at));
    at = end + 1;
  }
  return v;
}

std::string FdTarget(int fd) { return Link("/proc/self/fd/" + std::to_string(fd)); }

std::string SpawnProbe() { return BinDir() + "/standins/spawn-probe"; }

bool AwaitProbe(int fd) {
  char c;
  ssize_t n;
  // Retries a read cut short by a signal; end of file or any other error gives false.
  do n = read(fd, &c, 1); while (n < 0 && errno == EINTR);
  return n == 1;
}

void KillAndWait(pid_t pid) {
  // A pidfd reports the end of any process, also one that is not our child.
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // The pidfd is opened before the kill, so it still names this process after its pid is freed.
  // waitpid reaps the process when it is our child and simply fails otherwise.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  if (pfd >= 0) {
    pollfd p = {pfd, POLLIN, 0};
    // A readable pidfd means the process has ended; the wait has no timeout and restarts after a
    // signal.
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    close(pfd);
  }
}

}  // namespace th
