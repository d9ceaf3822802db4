// proc: spawning helpers under another identity, passing stops on, reaping.
#include "receiver/virtual/proc.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "platform/common/spawn.h"

namespace vproc {

namespace {

// g_sigfd stays -1 until InitSignals succeeds. g_stop never clears once set. g_stop_signal keeps
// the first stop signal received.
int g_sigfd = -1;
bool g_stop = false;
int g_stop_signal = 0;

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll treats a negative timeout as waiting forever.
long MsUntil(Clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return d < 0 ? 0 : static_cast<long>(d);
}

// Reads every pending signal from the signalfd; notes stop signals.
void DrainSignals() {
  if (g_sigfd < 0) return;
  struct signalfd_siginfo si;
  // The descriptor is non-blocking, so the loop ends at the first read that finds nothing queued.
  // SIGCHLD is read and dropped; its only effect is to wake a poll.
  while (read(g_sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    int sig = static_cast<int>(si.ssi_signo);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
      if (!g_stop) g_stop_signal = sig;
      g_stop = true;
    }
  }
}

bool LookupUser(const std::string& name, struct passwd* pw, std::vector<char>* buf) {
  struct passwd* res = nullptr;
  // getpwnam_r places the entry's strings inside `buf`, so the caller keeps `buf` alive for as
  // long as it reads `pw`.
  buf->assign(16384, 0);
  return getpwnam_r(name.c_str(), pw, buf->data(), buf->size(), &res) == 0 && res;
}

bool LookupGroup(const std::string& name, gid_t* gid) {
  struct group gr;
  struct group* res = nullptr;
  std::vector<char> buf(16384);
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res) != 0 || !res) return false;
  *gid = gr.gr_gid;
  return true;
}

}  // namespace

bool PlayerIdentity(Identity* out, std::string* err) {
  Json::Value conf;
  std::string text;
  // A missing or unreadable file leaves `conf` empty, which gives the defaults.
  if (fileio::ReadFile(paths::PlayerConfFile(), text)) jsonx::Parse(text, conf);
  std::string user = jsonx::StrAt(conf, "user", "nobody");
  const Json::Value& g = jsonx::Get(conf, "group");
  struct passwd pw;
  std::vector<char> buf;
  if (!LookupUser(user, &pw, &buf)) {
    if (err) *err = "player user \"" + user + "\" does not exist";
    return false;
  }
  if (pw.pw_uid == 0) {
    if (err) *err = "the player user must not be root";
    return false;
  }
  *out = Identity();
  out->uid = pw.pw_uid;
  // pw_dir points into `buf`, which is still in scope here.
  out->home = pw.pw_dir ? pw.pw_dir : "/";
  // Only a string "group" is looked up. Any other value falls back to "nogroup", and then to the
  // user's primary group.
  if (g.isString()) {
    if (!LookupGroup(g.asString(), &out->gid)) {
      if (err) *err = "player group \"" + g.asString() + "\" does not exist";
      return false;
    }
  } else if (!LookupGroup("nogroup", &out->gid)) {
    // Systems without a "nogroup" give the user's own primary group.
    out->gid = pw.pw_gid;
  }
  return true;
}

Identity OwnerIdentity(uid_t uid, gid_t gid) {
  Identity id;
  id.uid = uid;
  id.gid = gid;
  struct passwd pw;
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && pw.pw_dir)
    id.home = pw.pw_dir;
  return id;
}

bool InitSignals() {
  // A second call reuses the descriptor it already has.
  if (g_sigfd >= 0) return true;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGCHLD);
  // The signals must be blocked, or their default action would run instead of queueing them for
  // the signalfd. Blocking SIGCHLD lets poll wake when a helper ends.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  // A daemon that ignores SIGCHLD would make our children unwaitable.
  signal(SIGCHLD, SIG_DFL);
  // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  g_sigfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  return g_sigfd >= 0;
}

bool StopRequested() {
  DrainSignals();
  return g_stop;
}

bool SleepUnlessStopped(int ms) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (StopRequested()) return true;
    long left = MsUntil(until);
    if (left <= 0) return false;
    // Without a signalfd there is nothing to poll, so this is a plain sleep and a stop is seen
    // only on the next call.
    if (g_sigfd < 0) {
      usleep(static_cast<useconds_t>(left) * 1000);
      return false;
    }
    struct pollfd p = {g_sigfd, POLLIN, 0};
    // poll returns early on any signal, SIGCHLD included. The loop then checks for a stop and for
    // the time left.
    poll(&p, 1, static_cast<int>(left));
  }
}

std::vector<std::string> HelperEnv(const Identity* as) {
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  // A non-root identity gets its own home. Root, or no identity, keeps our HOME if we have one.
  if (as && as->uid != 0) {
    env.push_back("HOME=" + as->home);
  } else if (const char* h = std::getenv("HOME")) {
    env.push_back(std::string("HOME=") + h);
  }
  for (const char* k : {"LANG", "LC_ALL", "TZ"})
    if (const char* v = std::getenv(k)) env.push_back(std::string(k) + "=" + v);
  return env;
}

pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& opt, std::string* err) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    if (err) *err = "helper path must be absolute";
    return -1;
  }
  spawn::Options o;
  o.in = opt.stdin_fd >= 0 ? opt.stdin_fd : spawn::kNull;
  o.out = opt.stdout_fd >= 0 ? opt.stdout_fd : spawn::kNull;
  o.err = opt.stderr_fd >= 0 ? opt.stderr_fd : spawn::kNull;
  o.fds = opt.fds;
  // Our descriptors are opened close-on-exec; the helper keeps what we do
  // not mark so.
  o.close_others = false;
  o.env = opt.env;
  o.cwd = opt.cwd;
  // No helper outlives its program, even one killed without a word.
  o.parent_death_signal = SIGKILL;
  // Only root can change identity; anyone else runs the helper as itself
  // (which is what the identity is for: not root).
  spawn::Identity as;
  // Identity is changed only when we are root and the target is not root.
  if (opt.as && opt.as->uid != 0 && geteuid() == 0) {
    as.uid = opt.as->uid;
    as.gid = opt.as->gid;
    as.groups = opt.as->groups;
    as.bind_low_ports = opt.as->bind_low_ports;
    o.as = &as;
  }
  return spawn::Start(argv[0], argv, o, err);
}

Outcome Supervise(pid_t pid, long deadline_ms, int line_fd,
                  const std::function<void(const std::string&)>& on_line, int grace_ms) {
  Outcome out;
  auto deadline = deadline_ms >= 0 ? Clock::now() + std::chrono::milliseconds(deadline_ms)
                                   : Clock::time_point::max();
  bool stopping = false;
  Clock::time_point kill_at = Clock::time_point::max();
  std::string pending;
  // Made non-blocking so that read_lines can drain the pipe without stalling the wait loop.
  if (line_fd >= 0) fcntl(line_fd, F_SETFL, fcntl(line_fd, F_GETFL) | O_NONBLOCK);

  auto read_lines = [&](bool to_end) {
    if (line_fd < 0) return;
    char buf[4096];
    for (;;) {
      ssize_t n = read(line_fd, buf, sizeof buf);
      if (n > 0) {
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          if (on_line) on_line(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // End of file means every writer closed the pipe. The descriptor is closed and set to -1, so
      // it is no longer polled or read.
      if (n == 0) {
        close(line_fd);
        line_fd = -1;
      }
      break;
    }
    // Once the helper is gone, an unterminated last line is still delivered.
    if (to_end && !pending.empty()) {
      if (on_line) on_line(pending);
      pending.clear();
    }
  };

  // Only the first cause counts: a later deadline does not replace a stop, and no second SIGINT is
  // sent.
  auto begin_stop = [&](End how) {
    if (stopping) return;
    stopping = true;
    out.how = how;
    kill(pid, SIGINT);
    kill_at = Clock::now() + std::chrono::milliseconds(grace_ms);
  };

  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    // ECHILD means the child can no longer be waited for. The status then stays 0.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      // A helper killed by SIGKILL, for example, reports 128 + 9 = 137.
      if (r == pid) out.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      read_lines(true);
      if (out.how == End::kStopped) out.stop_signal = g_stop_signal;
      return out;
    }
    DrainSignals();
    if (g_stop) begin_stop(End::kStopped);
    if (!stopping && Clock::now() >= deadline) begin_stop(End::kDeadline);
    // SIGKILL is sent once, then kill_at is reset so that it is not sent again.
    if (stopping && Clock::now() >= kill_at) {
      kill(pid, SIGKILL);
      kill_at = Clock::time_point::max();
    }
    // The 500 ms cap makes the loop recheck waitpid and the clocks even when no descriptor becomes
    // ready.
    long wait_ms = 500;
    if (!stopping && deadline != Clock::time_point::max())
      wait_ms = std::min(wait_ms, MsUntil(deadline));
    if (stopping && kill_at != Clock::time_point::max()) wait_ms = std::min(wait_ms, MsUntil(kill_at));
    struct pollfd p[2];
    int np = 0;
    if (g_sigfd >= 0) p[np++] = {g_sigfd, POLLIN, 0};
    if (line_fd >= 0) p[np++] = {line_fd, POLLIN, 0};
    // Signals are not handled here: a readable signalfd is drained by DrainSignals at the top of
    // the next pass.
    if (poll(p, np, static_cast<int>(wait_ms)) > 0) read_lines(false);
  }
}

}  // namespace vproc
