// The real daemon's life in a temporary root: start, refusal of a second
// start, stop, restart, SIGTERM, and what it does with a broken root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/harness.h"

namespace orvodtv {

namespace {

// The pid file as the daemon sees it under its root; the tests expect it to hold the pid's digits
// and one NUL byte, and to stay behind after a stop.
const char kPidFile[] = "/var/run/orvodtv.pid";
// The daemon's command socket, always looked up through root.at or root.exists so it resolves
// inside the temporary root.
const char kSocket[] = "/var/packages/Vidara/etc/dtv_socket_daemon";

// The binary is run directly, not through th::Daemon, wherever a test needs its exit status and
// printed output.
std::string Orvodtv() { return th::BinDir() + "/orvodtv"; }

// Returns argv[0] of a process, or "" when /proc/<pid>/cmdline cannot be opened; the arguments in
// that file are separated by NUL bytes.
std::string FirstArg(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "r");
  if (!f) return "";
  char buf[4096] = {};
  // One byte is held back so the zeroed buffer always ends in a NUL; strnlen(buf, n) then stops at
  // the first separator or at n, whichever comes first.
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  return std::string(buf, strnlen(buf, n));
}

// readlink does not add a terminating NUL, so the returned length builds the string; an error or
// an empty target gives "".
std::string Link(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The whole log is read again on each call, so calls inside WaitFor see lines written since the
// last check.
bool LogHas(const th::TempRoot& root, const std::string& text) {
  return root.read("/var/log/orvodtv.log").find(text) != std::string::npos;
}

TEST(Lifecycle, StartRefuseSecondAndStop) {
  th::TempRoot root;
  th::Daemon d(root);
  ASSERT_TRUE(d.start());
  pid_t pid = d.pid();

  // For example, pid 4242 is expected as the five bytes "4242" followed by '\0'.
  EXPECT_EQ(root.read(kPidFile), std::to_string(pid) + std::string(1, '\0'));
  // Detached: standard descriptors on /dev/null, working directory "/".
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const char* fd : {"/fd/0", "/fd/1", "/fd/2"}) EXPECT_EQ(Link(proc + fd), "/dev/null") << fd;
  EXPECT_EQ(Link(proc + "/cwd"), "/");
  EXPECT_NE(pid, getsid(pid));  // no session leader: it can never get a terminal again
  EXPECT_TRUE(LogHas(root, "/*    Start dtv daemon    */"));
  EXPECT_TRUE(LogHas(root, "/*    Ready to start daemon   */"));
  struct stat st;
  // The socket must already exist when start returns, and mode 0600 leaves it to its owner alone.
  ASSERT_EQ(stat(root.at(kSocket).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second start uses the same environment so it finds the same pid file; it must refuse with
  // status 1, name the running pid on stdout and in the log, and leave the first daemon alive.
  th::RunResult second = th::Run({Orvodtv()}, d.env());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "DTV daemon already exists. Pid[" + std::to_string(pid) + "]\n");
  EXPECT_TRUE(LogHas(root, "DTV daemon already exists. Pid[" + std::to_string(pid) + "]"));
  EXPECT_TRUE(d.alive());

  // stop must end the daemon and remove the socket file, with status 0 and no output.
  th::RunResult stop = th::Run({Orvodtv(), "stop"}, d.env());
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "");
  EXPECT_FALSE(th::ProcessAlive(pid));
  EXPECT_FALSE(root.exists(kSocket));
  // The pid file stays behind; it no longer names a running daemon.
  EXPECT_TRUE(root.exists(kPidFile));

  // The pid file left in place names no live process, so a second stop reports status 1.
  th::RunResult again = th::Run({Orvodtv(), "stop"}, d.env());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "DTV daemon not running.\n");
}

TEST(Lifecycle, RestartReplacesTheDaemon) {
  th::TempRoot root;
  th::Daemon d(root);
  ASSERT_TRUE(d.start());
  pid_t old_pid = d.pid();

  // ProcessAlive(old_pid) is checked without a wait, so restart must have ended the old daemon
  // before it returns.
  th::RunResult r = th::Run({Orvodtv(), "restart"}, d.env());
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(th::ProcessAlive(old_pid));
  pid_t new_pid = 0;
  // The new daemon may still be starting; the wait ends only when the pid file names a different
  // pid and that daemon answers a post.
  ASSERT_TRUE(th::WaitFor([&] {
    new_pid = th::ReadPid(root.at(kPidFile));
    return new_pid > 0 && new_pid != old_pid && d.post("").answered;
  }));
  EXPECT_EQ(d.post("").body, "{\"errno\":401,\"success\":false}\n");

  // restart with no daemon running simply starts one.
  kill(new_pid, SIGTERM);
  // Waiting for the SIGTERM to take effect ensures the next restart finds no daemon running.
  ASSERT_TRUE(th::WaitFor([&] { return !th::ProcessAlive(new_pid); }));
  r = th::Run({Orvodtv(), "restart"}, d.env());
  EXPECT_EQ(r.status, 0);
  pid_t third = 0;
  // Only a changed pid that also belongs to a live process proves that a fresh daemon started.
  ASSERT_TRUE(th::WaitFor([&] {
    third = th::ReadPid(root.at(kPidFile));
    return third != new_pid && th::ProcessAlive(third);
  }));
  kill(third, SIGTERM);
  EXPECT_TRUE(th::WaitFor([&] { return !th::ProcessAlive(third); }));
}

TEST(Lifecycle, SigtermEndsTheLoopAndRemovesTheSocket) {
  th::TempRoot root;
  th::Daemon d(root);
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(root.exists(kSocket));
  // Once stop succeeds, the socket must be gone and the signal line must be in the log, so both
  // happen before the process exits.
  ASSERT_TRUE(d.stop());
  EXPECT_FALSE(root.exists(kSocket));
  EXPECT_TRUE(LogHas(root, "Recivied terminal signal"));
}

TEST(Lifecycle, TwoArgumentsOnlyPrintTheBanner) {
  th::TempRoot root;
  // With three arguments the daemon prints one line containing its name, exits 0 and never creates
  // its log.
  th::RunResult r = th::Run({Orvodtv(), "stop", "now"}, {{"ORVODTV_ROOT", root.path()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("orvodtv"), std::string::npos);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_FALSE(root.exists("/var/log/orvodtv.log"));
}

TEST(Lifecycle, StopInterruptsOnlyThePackagesLeftoverChildren) {
  th::TempRoot root;
  // A copy of sleep under the package's bin directory: its path alone marks it as one of the
  // package's programs.
  const std::string scan = root.at("/var/packages/Vidara/target/bin/scan");
  root.mkdirs("/var/packages/Vidara/target/bin");
  ASSERT_EQ(th::Run({"/bin/cp", "/bin/sleep", scan}).status, 0);
  pid_t leftover = fork();
  if (leftover == 0) {
    execl(scan.c_str(), scan.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Same name, "scan", but a program outside the package directory; the stop must leave it
  // running.
  pid_t stranger = fork();
  if (stranger == 0) {
    execl("/bin/sleep", "scan", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Both have exec'd once /proc shows their new first argument.
  ASSERT_TRUE(th::WaitFor([&] {
    return FirstArg(leftover) == scan && FirstArg(stranger) == "scan";
  }));

  // Even with no daemon to stop, the stop reports status 1 after interrupting the package's
  // leftover children.
  th::RunResult r = th::Run({Orvodtv(), "stop"}, {{"ORVODTV_ROOT", root.path()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "DTV daemon not running.\n");
  int st = 0;
  // The test forked the child, so it can reap it here; the status must show death by SIGINT
  // specifically.
  ASSERT_EQ(waitpid(leftover, &st, 0), leftover);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT);
  EXPECT_TRUE(th::ProcessAlive(stranger));
  // The stranger is killed and reaped so it does not outlive the test.
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
}

// A root that is broken in one way or another: a clear outcome, no crash.
TEST(Lifecycle, GarbagePidFileAndUnwritableLog) {
  th::TempRoot root;
  root.write(kPidFile, "garbage\n");
  // A directory where the log file should be makes every log write fail; the daemon must still
  // start and serve.
  root.mkdirs("/var/log/orvodtv.log");  // the log file is a directory
  th::Daemon d(root);
  ASSERT_TRUE(d.start());
  // A pid file holding garbage is not taken for a running daemon and is overwritten with the new
  // pid.
  EXPECT_EQ(root.read(kPidFile), std::to_string(d.pid()) + std::string(1, '\0'));
  EXPECT_EQ(d.post("").body, "{\"errno\":401,\"success\":false}\n");
  EXPECT_EQ(d.command(0), 0);
  EXPECT_TRUE(d.stop());
}

TEST(Lifecycle, MissingEtcDirectoryEndsTheDaemonWithALogLine) {
  th::TempRoot root;
  // Without the etc directory there is nowhere to bind the socket; the started process still exits
  // 0, and the failure shows only in the log and in the daemon ending.
  ASSERT_EQ(rmdir(root.at("/var/packages/Vidara/etc").c_str()), 0);
  th::Daemon d(root);
  th::RunResult r = th::Run({Orvodtv()}, d.env());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(th::WaitFor([&] { return LogHas(root, "Can't bind the socket."); }));
  pid_t pid = th::ReadPid(root.at(kPidFile));
  EXPECT_TRUE(th::WaitFor([&] { return !th::ProcessAlive(pid); }));
}

TEST(Lifecycle, SocketPathTooLongIsRefusedNotCut) {
  th::TempRoot base;
  // Deep enough that the socket path no longer fits a socket address.
  std::string deep = "/" + std::string(60, 'd');
  base.mkdirs(deep + "/var/packages/Vidara/etc");
  base.mkdirs(deep + "/var/log");
  base.mkdirs(deep + "/var/run");
  // The daemon's root is the deep directory itself, which makes the socket path 61 characters
  // longer than usual ("/" plus 60 letters).
  const std::string root = base.at(deep);
  // A free HTTP port is given so that only the socket path, not a port clash, can stop the start.
  th::RunResult r = th::Run({Orvodtv()}, {{"ORVODTV_ROOT", root},
                                          {"ORVODTV_HTTP_PORT", std::to_string(th::FreePort())}});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(th::WaitFor([&] {
    return base.read(deep + "/var/log/orvodtv.log").find("longer than") != std::string::npos;
  }));
  pid_t pid = th::ReadPid(root + kPidFile);
  EXPECT_TRUE(th::WaitFor([&] { return !th::ProcessAlive(pid); }));
  // Nothing was bound at a cut-off path either.
  std::string cut = (root + kSocket).substr(0, 107);
  struct stat st;
  // 107 bytes is the longest path a 108-byte Linux sun_path holds with its NUL, so nothing may
  // exist at the truncated name either.
  EXPECT_NE(stat(cut.c_str(), &st), 0);
}

}  // namespace

}  // namespace orvodtv
