// spawn: the child's set-up between fork and exec.  See spawn.h.
#include "platform/common/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace spawn {

namespace {

// The steps a child reports through its report pipe: {step, errno}, or
// {kStepPid, pid} from a detached grandchild telling who it is.
enum Step {
  kStepGroup = 1,
  kStepFork,
  kStepFds,
  kStepCwd,
  kStepGroups,
  kStepGid,
  kStepKeepCaps,
  kStepUid,
  kStepCaps,
  kStepExec,
  kStepPid = 100,
};

const char* StepName(int step) {
  switch (step) {
    case kStepGroup: return "process group";
    case kStepFork: return "fork";
    case kStepFds: return "setting up descriptors";
    case kStepCwd: return "chdir";
    case kStepGroups: return "setgroups";
    case kStepGid: return "setgid";
    case kStepKeepCaps: return "keeping capabilities";
    case kStepUid: return "setuid";
    case kStepCaps: return "raising the port capability";
    default: return "exec";
  }
}

// What the child works from, built before the fork: after it the child
// may not allocate.
struct Plan {
  const Options* opt = nullptr;
  std::vector<int> src, dst;  // descriptor moves, the standard three first
  std::vector<int> lifted;    // scratch, one per move
  std::vector<int> keep;      // sorted numbers close_others spares (>= 3)
  int floor = 3;              // above every target
  long open_max = 65536;
  sigset_t mask_before;       // the starter's mask
  pid_t parent = 0;
  int report = -1;            // write end of the report pipe (-1: none)
  bool exec = false;
};

void Report(const Plan& p, int step, int value) {
  if (p.report < 0) return;
  int msg[2] = {step, value};
  ssize_t w = write(p.report, msg, sizeof msg);
  (void)w;
}

[[noreturn]] void Fail(const Plan& p, int step) {
  Report(p, step, errno);
  _exit(p.exec ? 127 : p.opt->fail_status);
}

void CloseRange(unsigned lo, unsigned hi, long open_max) {
  if (lo > hi) return;
#ifdef SYS_close_range
  if (syscall(SYS_close_range, lo, hi, 0U) == 0) return;
#endif
  long end = std::min(static_cast<long>(hi) + 1, open_max);
  for (long fd = lo; fd < end; ++fd) close(static_cast<int>(fd));
}

// After setuid(): keep CAP_NET_BIND_SERVICE, and only it, across exec.
bool KeepBindCapability() {
  struct __user_cap_header_struct hdr;
  struct __user_cap_data_struct data[2];
  std::memset(&hdr, 0, sizeof hdr);
  std::memset(data, 0, sizeof data);
  hdr.version = _LINUX_CAPABILITY_VERSION_3;
  hdr.pid = 0;
  const unsigned bit = 1u << CAP_NET_BIND_SERVICE;
  data[0].permitted = bit;
  data[0].inheritable = bit;
  if (syscall(SYS_capset, &hdr, data) != 0) return false;
  return prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) == 0;
}

bool Prepare(const Options& opt, bool exec, Plan* p) {
  p->opt = &opt;
  p->exec = exec;
  const int std_src[3] = {opt.in, opt.out, opt.err};
  for (int fd = 0; fd < 3; ++fd) {
    if (std_src[fd] == kKeep) continue;
    p->src.push_back(std_src[fd]);
    p->dst.push_back(fd);
  }
  for (const auto& m : opt.fds) {
    if (m.first < 0 || m.second < 0) {
      errno = EBADF;
      return false;
    }
    p->src.push_back(m.first);
    p->dst.push_back(m.second);
  }
  p->lifted.assign(p->src.size(), -1);
  for (int d : p->dst) {
    p->floor = std::max(p->floor, d + 1);
    if (d >= 3) p->keep.push_back(d);
  }
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    p->open_max = static_cast<long>(rl.rlim_cur);
  p->parent = getpid();
  return true;
}

// Lifts every source above all targets first, so that no move overwrites a
// descriptor a later move still reads (a swap, a source that is another's
// target, the report pipe).
void MoveFds(Plan& p) {
  int devnull = -1;
  for (size_t i = 0; i < p.src.size(); ++i) {
    int from = p.src[i];
    if (from == kNull) {
      if (devnull < 0) {
        devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull < 0) Fail(p, kStepFds);
      }
      from = devnull;
    }
    p.lifted[i] = fcntl(from, F_DUPFD_CLOEXEC, p.floor);
    if (p.lifted[i] < 0) Fail(p, kStepFds);
  }
  for (size_t i = 0; i < p.src.size(); ++i)
    if (dup2(p.lifted[i], p.dst[i]) < 0) Fail(p, kStepFds);
  for (int fd : p.lifted) close(fd);
  if (devnull >= 0) close(devnull);
  if (!p.opt->close_others) return;
  // The targets and the report pipe stay; the gaps between them go.
  unsigned lo = 3;
  for (int k : p.keep) {
    if (static_cast<unsigned>(k) > lo) CloseRange(lo, static_cast<unsigned>(k) - 1, p.open_max);
    lo = std::max(lo, static_cast<unsigned>(k) + 1);
  }
  CloseRange(lo, ~0U, p.open_max);
}

// The child's side, from the fork to just before exec (or the return to the
// caller's code).  Only system calls.
void SetUpChild(Plan& p) {
  const Options& opt = *p.opt;
  if (opt.signals == Signals::kDefault) {
    // Nothing can arrive yet (all is blocked): no handler of ours runs in
    // the child, and a signal its starter's starter ignored does not make
    // the child deaf to it.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; ++s)
      if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  }
  switch (opt.group) {
    case Group::kSame: break;
    case Group::kOwn:
      if (setpgid(0, 0) != 0) Fail(p, kStepGroup);
      break;
    case Group::kSession:
    case Group::kDetached:
      if (setsid() < 0) Fail(p, kStepGroup);
      break;
  }
  if (opt.group == Group::kDetached) {
    pid_t grandchild = fork();
    if (grandchild < 0) Fail(p, kStepFork);
    if (grandchild > 0) _exit(0);
    Report(p, kStepPid, static_cast<int>(getpid()));
    if (!p.exec) {
      // Our own code runs on: nobody reads its set-up any more.
      close(p.report);
      p.report = -1;
    }
  }
  MoveFds(p);
  if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) Fail(p, kStepCwd);
  if (opt.nice) setpriority(PRIO_PROCESS, 0, *opt.nice);
  if (const Identity* as = opt.as) {
    if (setgroups(as->groups.size(), as->groups.empty() ? nullptr : as->groups.data()) != 0)
      Fail(p, kStepGroups);
    if (setgid(as->gid) != 0) Fail(p, kStepGid);
    if (as->bind_low_ports && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) Fail(p, kStepKeepCaps);
    if (setuid(as->uid) != 0) Fail(p, kStepUid);
    if (as->bind_low_ports && !KeepBindCapability()) Fail(p, kStepCaps);
  }
  if (opt.parent_death_signal) {
    // Set after the change of identity, which would clear it; a parent
    // that died before it was set will never send it.
    prctl(PR_SET_PDEATHSIG, opt.parent_death_signal, 0, 0, 0);
    if (opt.group != Group::kDetached && getppid() != p.parent) _exit(p.exec ? 127 : opt.fail_status);
  }
  if (opt.signals == Signals::kDefault) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
  } else {
    sigprocmask(SIG_SETMASK, &p.mask_before, nullptr);
  }
}

// Forks with every signal blocked, so that nothing is handled in the child
// before its set-up has decided how.  In the parent the mask is restored.
pid_t ForkBlocked(Plan& p) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &p.mask_before);
  pid_t pid = fork();
  if (pid != 0) pthread_sigmask(SIG_SETMASK, &p.mask_before, nullptr);
  return pid;
}

void Reap(pid_t pid) {
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// Reads the report pipe to its end.  The grandchild's pid when it told one;
// false with the failed step when one failed.
bool ReadReport(int fd, pid_t* grandchild, int* step, int* err) {
  int msg[2];
  for (;;) {
    ssize_t n = read(fd, msg, sizeof msg);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof msg)) return true;
    if (msg[0] == kStepPid) {
      *grandchild = static_cast<pid_t>(msg[1]);
      continue;
    }
    *step = msg[0];
    *err = msg[1];
    return false;
  }
}

bool MakeReportPipe(Plan& p, int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  // Above every target, so that no move of the child lands on it.
  int high = fcntl(ends[1], F_DUPFD_CLOEXEC, p.floor);
  if (high < 0) {
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  close(ends[1]);
  ends[1] = high;
  p.report = high;
  auto at = std::lower_bound(p.keep.begin(), p.keep.end(), high);
  p.keep.insert(at, high);
  return true;
}

}  // namespace

pid_t Start(const std::string& path, const std::vector<std::string>& argv, const Options& opt,
            std::string* err) {
  if (path.empty() || path[0] != '/' || argv.empty()) {
    if (err) *err = "program path must be absolute: " + path;
    return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (opt.env) {
    for (const auto& e : *opt.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  Plan p;
  int report[2];
  if (!Prepare(opt, true, &p)) {
    if (err) *err = std::string("descriptors for ") + path + ": " + strerror(errno);
    return -1;
  }
  std::sort(p.keep.begin(), p.keep.end());
  if (!MakeReportPipe(p, report)) {
    if (err) *err = std::string("pipe: ") + strerror(errno);
    return -1;
  }
  pid_t pid = ForkBlocked(p);
  if (pid < 0) {
    if (err) *err = std::string("fork: ") + strerror(errno);
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (pid == 0) {
    close(report[0]);
    SetUpChild(p);
    execve(path.c_str(), args.data(), opt.env ? envp.data() : environ);
    Fail(p, kStepExec);
  }
  close(report[1]);
  if (opt.group == Group::kOwn) setpgid(pid, pid);  // the group exists once we return
  pid_t grandchild = -1;
  int step = 0, why = 0;
  bool ran = ReadReport(report[0], &grandchild, &step, &why);
  close(report[0]);
  if (!ran || opt.group == Group::kDetached) Reap(pid);
  if (!ran) {
    if (err) *err = std::string(StepName(step)) + " for " + path + ": " + strerror(why);
    return -1;
  }
  return opt.group == Group::kDetached ? grandchild : pid;
}

pid_t Fork(const Options& opt) {
  Plan p;
  if (!Prepare(opt, false, &p)) return -1;
  std::sort(p.keep.begin(), p.keep.end());
  int report[2] = {-1, -1};
  // Only a detached child reports: its grandchild's pid.
  if (opt.group == Group::kDetached && !MakeReportPipe(p, report)) return -1;
  pid_t pid = ForkBlocked(p);
  if (pid < 0) {
    if (report[0] >= 0) {
      close(report[0]);
      close(report[1]);
    }
    return -1;
  }
  if (pid == 0) {
    if (report[0] >= 0) close(report[0]);
    SetUpChild(p);
    return 0;
  }
  if (opt.group == Group::kOwn) setpgid(pid, pid);
  if (opt.group != Group::kDetached) return pid;
  close(report[1]);
  pid_t grandchild = -1;
  int step = 0, why = 0;
  ReadReport(report[0], &grandchild, &step, &why);
  close(report[0]);
  Reap(pid);
  return grandchild;
}

}  // namespace spawn
