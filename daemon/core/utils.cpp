// utils: child programs, files, users and shares, text.  See utils.h.
#include "daemon/core/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "daemon/core/log.h"
#include "daemon/core/signals.h"
#include "platform/account/orvoaccount.h"
#include "platform/index/orvoindex.h"

#define LOG_UNIT "misc"

namespace {

// Closes every descriptor above 2 in a freshly forked child, so that no
// program we start holds the daemon's sockets (the HTTP port, the command
// socket) beyond the daemon's own life.  Only raw system calls: safe after
// fork in a threaded process.
void util_CloseInheritedFds() {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (long fd = 3; fd < max; ++fd) close(static_cast<int>(fd));
}

// Puts the signal set-up of a forked child back to a program's defaults: the
// daemon's handlers must not run in it, and a SIGINT ignored by whoever
// started the daemon must not make its children deaf to our stop requests.
void util_ResetChildSignals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  const int sigs[] = {SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGHUP, SIGQUIT};
  for (int s : sigs) sigaction(s, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}


// True once `pid` has ended; the child is left for the reaper (WNOWAIT).
bool util_ChildEnded(pid_t pid) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid == pid;
}

void util_SleepMs(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Removes `name` inside directory `dirfd` without following links.
bool util_RemoveAt(int dirfd, const char* name);

// Removes the entries of the open directory `fd` (closed here); with
// `keep_dot` the names beginning with a dot stay.
bool util_RemoveEntriesOf(int fd, bool keep_dot) {
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (keep_dot && e->d_name[0] == '.') continue;
    names.emplace_back(e->d_name);
  }
  bool ok = true;
  for (const std::string& n : names) ok = util_RemoveAt(dirfd(d), n.c_str()) && ok;
  closedir(d);
  return ok;
}

bool util_RemoveAt(int dirfd, const char* name) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = util_RemoveEntriesOf(fd, false);
  return (unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
}

}  // namespace

// ---- child programs --------------------------------------------------------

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

void ChildPrepare(bool detach_fds) {
  util_ResetChildSignals();
  if (!detach_fds) return;
  int fd = open("/dev/null", O_RDWR);
  if (fd >= 0) {
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
  }
  util_CloseInheritedFds();
}

int StartProgram(const std::string& path, const std::vector<std::string>& argv) {
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls may run in the child of a threaded process.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ChildPrepare(true);
    execv(path.c_str(), args.data());
    abort();
  }

  // The grace second: a program that cannot run (or gives up at once) ends
  // within it.  We watch our own child rather than sleeping blind, so a
  // failed start is known early and other children's exits do not cut the
  // wait short.
  for (int waited = 0; waited < 1000 && !util_ChildEnded(pid); waited += 10) util_SleepMs(10);
  ReapChildren();
  if (kill(pid, 0) != 0 || util_ChildEnded(pid)) {
    // Ended (already reaped, or about to be by the next reaping): its pid is
    // in no slot yet, so HandleChildExit ignores it.
    ReapChildren();
    return -1;
  }
  return static_cast<int>(pid);
}

int RemoveTree(const std::string& path) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    util_ResetChildSignals();
    util_CloseInheritedFds();
    const char* argv[] = {"/bin/rm", "-rf", path.c_str(), nullptr};
    execv("/bin/rm", const_cast<char* const*>(argv));
    _exit(127);
  }
  // Waiting for our own pid is enough to keep the main loop's reaping away
  // from this child: both run on the main thread.
  return WaitChild(pid);
}

int IndexAddFile(const std::string& path) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    util_ResetChildSignals();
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

// ---- files -----------------------------------------------------------------

bool FileExists(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

int FileSize(const std::string& path, uint64_t* out_size) {
  sync();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (out_size) *out_size = 0;
    return -1;
  }
  if (out_size) *out_size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int MakeDir(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -1;
  if (mkdir(path.c_str(), mode) == 0) return 0;
  // Someone else may have created it in between.
  if (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return -1;
}

int MakeDirs(const std::string& path, mode_t mode) {
  std::string copy = path;
  size_t scan = 0;
  for (size_t pos = copy.find('/'); pos != std::string::npos; pos = copy.find('/', pos + 1)) {
    if (pos == scan) {  // a leading slash, or one right after another
      scan = pos + 1;
      continue;
    }
    int r = MakeDir(copy.substr(0, pos), mode);
    if (r != 0) return r;
    scan = pos + 1;
  }
  return MakeDir(copy, mode);
}

int RemovePathNoFollow(const std::string& path) {
  if (path.empty()) return -1;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return -1;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  bool ok = util_RemoveAt(fd, name.c_str());
  close(fd);
  return ok ? 0 : -1;
}

int RemoveDirEntries(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  return util_RemoveEntriesOf(fd, true) ? 0 : -1;
}

// ---- users and shares ------------------------------------------------------

gid_t GetUserGid(int uid) {
  if (uid < 0) return 0;
  ORVOUser* user = nullptr;
  if (ORVOUserGetByUID(static_cast<uid_t>(uid), &user) != 0 || !user) return 0;
  gid_t gid = user->gid;
  ORVOUserFree(user);
  if (gid == static_cast<gid_t>(-1)) return 0;
  return gid;
}

int CheckShareWritable(int uid, const std::string& share_name, std::string& out_path) {
  ORVOUser* user = nullptr;
  ORVOShare* share = nullptr;
  int result;
  if (uid < 0 || ORVOUserGetByUID(static_cast<uid_t>(uid), &user) != 0 || !user) {
    result = SHARE_NO_USER;
  } else if (ORVOShareGet(share_name.c_str(), &share) != 0 || !share) {
    LOG("Failed to get share folder:%s", share_name.c_str());
    result = SHARE_NOT_FOUND;
  } else if (share->disabled) {
    LOG("Share [%s] is disable.", share_name.c_str());
    result = SHARE_DISABLED;
  } else if (BlSDKUserIsInList(user->name.c_str(), share->writers)) {
    out_path = share->path;
    result = SHARE_WRITABLE;
  } else {
    LOG("User [%s] does not have write permission on share [%s].", user->name.c_str(),
        share_name.c_str());
    result = SHARE_NOT_WRITABLE;
  }
  if (user) ORVOUserFree(user);
  if (share) ORVOShareFree(share);
  return result;
}

// ---- text ------------------------------------------------------------------

void SanitizeFileName(std::string& text) {
  size_t scan = 0;
  for (;;) {
    size_t found = text.find('/', scan);
    if (found == std::string::npos) found = text.find(':', scan);
    if (found == std::string::npos) return;
    if (found != scan) text[found] = '_';
    scan = found + 1;
  }
}

std::string TrimSpaces(const std::string& text) {
  size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(' ');
  return text.substr(b, e - b + 1);
}
