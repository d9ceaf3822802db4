// The spawn helper: what a started or forked child really has, read by the
// kernel's account of it in /proc, not by asking the helper.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/common/spawn.h"
#include "tests/support/harness.h"
#include "tests/support/proc_view.h"

namespace {

// The probe's "I run" arrives on this number in every child.
constexpr int kReadyFd = 20;

std::string Link(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

std::string PipeName(int fd) {
  struct stat st;
  fstat(fd, &st);
  return "pipe:[" + std::to_string(st.st_ino) + "]";
}

// The starter's side of a case: a signal ignored, one caught, one blocked,
// a descriptor without close-on-exec and one with it; all undone at the end.
struct Starter {
  int stray = -1, sealed = -1;
  struct sigaction old_usr1, old_usr2, old_hup;
  sigset_t old_mask;

  static void Handler(int) {}

  Starter() {
    stray = open("/dev/zero", O_RDONLY);
    sealed = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    struct sigaction ign = {}, handle = {};
    ign.sa_handler = SIG_IGN;
    handle.sa_handler = Handler;
    sigaction(SIGUSR1, &ign, &old_usr1);
    sigaction(SIGHUP, &handle, &old_hup);
    sigaction(SIGUSR2, nullptr, &old_usr2);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    sigprocmask(SIG_BLOCK, &block, &old_mask);
  }
  ~Starter() {
    sigaction(SIGUSR1, &old_usr1, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    sigaction(SIGUSR2, &old_usr2, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    close(stray);
    close(sealed);
  }
};

std::vector<std::string> OurEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  return env;
}

struct Case {
  const char* name;
  bool start_only;  // the environment is exec's to give
  std::function<void(spawn::Options&, const Starter&)> set;
  std::function<void(const th::ProcView&, pid_t child, const Starter&)> check;
};

// The cases both forms share: what each option gives the child.
std::vector<Case> Cases() {
  const pid_t self = getpid();
  const pid_t session = getsid(0);
  const std::string devnull = "/dev/null";
  const std::string our_out = th::FdTarget(1);
  return {
      {"defaults: /dev/null, nothing else open, every signal default, ours otherwise", false,
       [](spawn::Options&, const Starter&) {},
       [=](const th::ProcView& v, pid_t, const Starter&) {
         ASSERT_EQ(v.fds.size(), 4u);
         EXPECT_EQ(v.fds.at(0), devnull);
         EXPECT_EQ(v.fds.at(1), devnull);
         EXPECT_EQ(v.fds.at(2), devnull);
         EXPECT_EQ(v.fds.count(kReadyFd), 1u);
         EXPECT_EQ(v.blocked, 0u);
         EXPECT_EQ(v.ignored, 0u);
         EXPECT_EQ(v.caught, 0u);
         EXPECT_EQ(v.ppid, self);
         EXPECT_EQ(v.pgrp, getpgrp());
         EXPECT_EQ(v.session, session);
         EXPECT_EQ(v.cwd, Link("/proc/self/cwd"));
         EXPECT_EQ(v.env, OurEnv());
       }},
      {"signals kept: the ignored one stays ignored and the blocked one blocked", false,
       [](spawn::Options& o, const Starter&) { o.signals = spawn::Signals::kKeep; },
       [](const th::ProcView& v, pid_t, const Starter&) {
         EXPECT_EQ(v.ignored & th::SignalBit(SIGUSR1), th::SignalBit(SIGUSR1));
         EXPECT_EQ(v.blocked, th::SignalBit(SIGUSR2));
       }},
      {"others kept: a descriptor without close-on-exec is still there", false,
       [](spawn::Options& o, const Starter&) { o.close_others = false; },
       [](const th::ProcView& v, pid_t, const Starter& s) {
         ASSERT_EQ(v.fds.count(s.stray), 1u);
         EXPECT_EQ(v.fds.at(s.stray), "/dev/zero");
       }},
      {"standard streams: a file in, ours out, /dev/null for errors; a descriptor at a number",
       false,
       [](spawn::Options& o, const Starter& s) {
         o.in = s.stray;
         o.out = spawn::kKeep;
         o.fds.push_back({s.sealed, 7});
       },
       [=](const th::ProcView& v, pid_t, const Starter&) {
         EXPECT_EQ(v.fds.at(0), "/dev/zero");
         EXPECT_EQ(v.fds.at(1), our_out);
         EXPECT_EQ(v.fds.at(2), devnull);
         ASSERT_EQ(v.fds.count(7), 1u);
         EXPECT_EQ(v.fds.at(7), "/dev/zero");
         EXPECT_EQ(v.fds.size(), 5u);
       }},
      {"own process group", false,
       [](spawn::Options& o, const Starter&) { o.group = spawn::Group::kOwn; },
       [=](const th::ProcView& v, pid_t child, const Starter&) {
         EXPECT_EQ(v.pgrp, child);
         EXPECT_EQ(v.session, session);
       }},
      {"own session", false,
       [](spawn::Options& o, const Starter&) { o.group = spawn::Group::kSession; },
       [=](const th::ProcView& v, pid_t child, const Starter&) {
         EXPECT_EQ(v.pgrp, child);
         EXPECT_EQ(v.session, child);
         EXPECT_EQ(v.ppid, self);
       }},
      // The session's leader is gone, and a process that leads no session
      // can never take a terminal again.
      {"detached: another session, led by nobody left, and not our child", false,
       [](spawn::Options& o, const Starter&) { o.group = spawn::Group::kDetached; },
       [=](const th::ProcView& v, pid_t child, const Starter&) {
         EXPECT_NE(v.session, session);
         EXPECT_NE(v.session, child);
         EXPECT_EQ(kill(static_cast<pid_t>(v.session), 0), -1);
         EXPECT_NE(v.ppid, self);
       }},
      {"working directory and niceness", false,
       [](spawn::Options& o, const Starter&) {
         o.cwd = "/";
         o.nice = 10;
       },
       [](const th::ProcView& v, pid_t, const Starter&) {
         EXPECT_EQ(v.cwd, "/");
         EXPECT_EQ(v.nice, 10);
       }},
      {"environment", true,
       [](spawn::Options& o, const Starter&) {
         o.env = std::vector<std::string>{"A=1", "B=two words"};
       },
       [](const th::ProcView& v, pid_t, const Starter&) {
         EXPECT_EQ(v.env, (std::vector<std::string>{"A=1", "B=two words"}));
       }},
  };
}

// Each case once through Start (the probe program) and once through Fork
// (our own code in the child).
TEST(Spawn, TheChildGetsWhatItsOptionsSay) {
  for (const Case& c : Cases()) {
    for (bool exec : {true, false}) {
      if (!exec && c.start_only) continue;
      SCOPED_TRACE(std::string(exec ? "Start: " : "Fork: ") + c.name);
      Starter starter;
      int ready[2];
      ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
      spawn::Options opt;
      c.set(opt, starter);
      opt.fds.push_back({ready[1], kReadyFd});
      pid_t pid;
      std::string err;
      if (exec) {
        pid = spawn::Start(th::SpawnProbe(), {th::SpawnProbe(), std::to_string(kReadyFd)}, opt, &err);
      } else {
        pid = spawn::Fork(opt);
        if (pid == 0) {
          ssize_t w = write(kReadyFd, "r", 1);
          (void)w;
          for (;;) pause();
        }
      }
      close(ready[1]);
      ASSERT_GT(pid, 0) << err;
      ASSERT_TRUE(th::AwaitProbe(ready[0]));
      close(ready[0]);
      th::ProcView v = th::LookAtProcess(pid);
      c.check(v, pid, starter);
      th::KillAndWait(pid);
    }
  }
}

// Descriptors that land on each other's numbers: moved one after the other,
// the second move would read what the first one put there.
TEST(Spawn, DescriptorsSwapNumbers) {
  int a[2], b[2], ready[2];
  ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  spawn::Options opt;
  opt.fds = {{a[0], b[0]}, {b[0], a[0]}, {ready[1], kReadyFd}};
  std::string err;
  pid_t pid = spawn::Start(th::SpawnProbe(), {th::SpawnProbe(), std::to_string(kReadyFd)}, opt, &err);
  ASSERT_GT(pid, 0) << err;
  close(ready[1]);
  ASSERT_TRUE(th::AwaitProbe(ready[0]));
  th::ProcView v = th::LookAtProcess(pid);
  EXPECT_EQ(v.fds[b[0]], PipeName(a[0]));
  EXPECT_EQ(v.fds[a[0]], PipeName(b[0]));
  th::KillAndWait(pid);
  for (int fd : {a[0], a[1], b[0], b[1], ready[0]}) close(fd);
}

// A child that cannot run is a failed start with its reason, and it is
// collected: nothing is left to reap.
TEST(Spawn, AFailedStartSaysWhyAndLeavesNoChild) {
  // The two lowest free numbers: where the helper's own report pipe would
  // go if it did not keep clear of the child's descriptors.
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  int lowest = dup(0), next = dup(0);
  close(lowest);
  close(next);
  struct {
    const char* name;
    std::string path;
    std::function<void(spawn::Options&)> set;
    const char* says;
  } cases[] = {
      {"no such program", "/no/such/program", [](spawn::Options&) {}, "exec for /no/such/program"},
      {"not absolute", "true", [](spawn::Options&) {}, "absolute"},
      {"no such directory", "/bin/true", [](spawn::Options& o) { o.cwd = "/no/such/dir"; }, "chdir"},
      {"a descriptor mapped where the report pipe would be", "/no/such/program",
       [&](spawn::Options& o) { o.fds = {{p[1], lowest}, {p[1], next}}; }, "exec"},
      {"a descriptor that is not open", "/bin/true", [](spawn::Options& o) { o.fds = {{1000, 5}}; },
       "descriptors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spawn::Options opt;
    c.set(opt);
    std::string err;
    EXPECT_EQ(spawn::Start(c.path, {c.path}, opt, &err), -1);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  close(p[0]);
  close(p[1]);
}

// A forked child whose set-up fails ends with the status its starter chose;
// a detached one that cannot be set up is no child at all.
TEST(Spawn, AForkedChildThatCannotBeSetUpEndsWithItsStatus) {
  spawn::Options opt;
  opt.cwd = "/no/such/dir";
  opt.fail_status = 13;
  pid_t pid = spawn::Fork(opt);
  if (pid == 0) _exit(0);
  ASSERT_GT(pid, 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 13);
}

// Root hands a child another user, its groups and, when asked, the right to
// listen on a low port and no other capability.
TEST(Spawn, IdentityAndThePortCapability) {
  if (geteuid() != 0) GTEST_SKIP() << "changing identity needs root";
  for (bool low_ports : {false, true}) {
    for (bool exec : {true, false}) {
      SCOPED_TRACE(std::string(exec ? "Start" : "Fork") + (low_ports ? ", low ports" : ""));
      spawn::Identity as;
      as.uid = 65534;
      as.gid = 65533;
      as.groups = {44, 65533};
      as.bind_low_ports = low_ports;
      spawn::Options opt;
      opt.as = &as;
      int ready[2];
      ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
      opt.fds.push_back({ready[1], kReadyFd});
      std::string err;
      pid_t pid;
      if (exec) {
        pid = spawn::Start(th::SpawnProbe(), {th::SpawnProbe(), std::to_string(kReadyFd)}, opt, &err);
      } else {
        pid = spawn::Fork(opt);
        if (pid == 0) {
          ssize_t w = write(kReadyFd, "r", 1);
          (void)w;
          for (;;) pause();
        }
      }
      close(ready[1]);
      ASSERT_GT(pid, 0) << err;
      ASSERT_TRUE(th::AwaitProbe(ready[0]));
      close(ready[0]);
      th::ProcView v = th::LookAtProcess(pid);
      EXPECT_EQ(v.uid, "65534\t65534\t65534\t65534");
      EXPECT_EQ(v.gid, "65533\t65533\t65533\t65533");
      EXPECT_EQ(v.groups, "44 65533 ");
      // CAP_NET_BIND_SERVICE is capability 10.
      EXPECT_EQ(v.ambient, low_ports ? uint64_t{1} << 10 : 0u);
      th::KillAndWait(pid);
    }
  }
}

// A child asked to die with its parent does.  The parent in between tells
// the probe's pid once the probe runs and ends when we say so; the probe
// pauses for ever, so only the signal can end it.
TEST(Spawn, ParentDeathSignalReachesTheChild) {
  int told[2], go[2];
  ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    close(go[1]);
    close(told[0]);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) _exit(1);
    spawn::Options opt;
    opt.parent_death_signal = SIGKILL;
    opt.fds.push_back({ready[1], kReadyFd});
    pid_t probe = spawn::Start(th::SpawnProbe(), {th::SpawnProbe(), std::to_string(kReadyFd)}, opt);
    close(ready[1]);
    if (probe <= 0 || !th::AwaitProbe(ready[0])) _exit(1);
    ssize_t w = write(told[1], &probe, sizeof probe);
    (void)w;
    char c;
    ssize_t r = read(go[0], &c, 1);  // ends when we close our end
    (void)r;
    _exit(0);
  }
  close(told[1]);
  close(go[0]);
  pid_t probe = -1;
  ASSERT_EQ(read(told[0], &probe, sizeof probe), static_cast<ssize_t>(sizeof probe));
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, probe, 0));
  ASSERT_GE(pfd, 0) << strerror(errno);
  close(go[1]);
  int st = 0;
  ASSERT_EQ(waitpid(middle, &st, 0), middle);
  EXPECT_EQ(st, 0);
  pollfd p = {pfd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(p.revents & POLLIN);
  close(pfd);
  close(told[0]);
}

}  // namespace
