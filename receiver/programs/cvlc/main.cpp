// cvlc SID -v CHAIN [-t SECONDS] [-a SECRET_FILE] [-u UID:GID]: plays the tuner's stream
// of service SID (http://127.0.0.126:SID) through the output chain CHAIN,
// for SECONDS when given, else until stopped.
//
// The chains that only copy the stream - the plain stream on its port, with
// or without a login, and a recording file - are copied here
// (relay::RunCopy): the tuner's stream already is the one programme with
// its tables, and a media player to take it apart and put it together again
// cost more CPU than the tuner itself.  Every other chain (transcoding, an
// operator's own) goes through Debian's VLC.
//
// The plain stream's login password never goes on a command line, where
// every local user could read it: the daemon leaves it in SECRET_FILE (a
// file of ours that no one else may read), which cvlc reads and removes;
// VLC gets it as its configuration read from a pipe (sout-http-pwd), which
// its output takes when the chain names no password.
//
// VLC refuses to run as root, and a reader of broadcast input should not.
// VLC, or cvlc itself for a copy, runs as the user its caller names with -u
// (the daemon names a recording's user, whose file it created), else as the
// player user.  Never as the owner of whatever the chain writes to: a chain
// can name any path, and its owner is no one's choice but the path's.  cvlc
// stays VLC's parent: SIGINT or SIGTERM is passed on to it.
//
// Exit status (the daemon turns it into the recording's status):
//   0    ran for its SECONDS (or VLC was asked to end at the deadline)
//   1    the tuner's stream could not be read
//   2    stopped by SIGINT or SIGTERM
//   3    the output could not be written (VLC is ended at its first failed
//        write, not left to play on into nothing)
//   4    the stream ended before the deadline (or, without one, at all)
//   255  bad arguments, or VLC could not be started or crashed
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "receiver/relay/copy_chain.h"
#include "receiver/virtual/proc.h"
#include "receiver/virtual/vlc.h"

namespace {

enum Exit { kOk = 0, kNoInput = 1, kStopped = 2, kNoOutput = 3, kBrokeOff = 4, kInternal = 255 };

// How long the tuner's socket is waited for, unless the daemon says more
// (at most the maximum), and how often it is tried.
constexpr long kTunerWaitMs = 3000;
constexpr long kTunerWaitMaxMs = 60000;
constexpr long kTunerRetryMs = 5;

// How long VLC may take to end after its output failed.
constexpr std::chrono::seconds kOutputGrace(3);

bool ParseInt(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (!*s || *end || errno || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Whether the tuner accepts connections on its port.
bool TunerAnswers(int service_id) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(service_id));
  inet_pton(AF_INET, vdvb::kTunerAddress, &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The identity VLC runs as (see the top of the file): `uid` and `gid` when
// the caller named a user, else the player user.
bool ChooseIdentity(long uid, long gid, vproc::Identity* as, std::string* err) {
  if (uid > 0) {
    *as = vproc::OwnerIdentity(static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    return true;
  }
  return vproc::PlayerIdentity(as, err);
}

// "UID:GID" of -u; root is never a player's identity.
bool ParseUser(const char* s, long* uid, long* gid) {
  std::string t(s);
  size_t colon = t.find(':');
  if (colon == std::string::npos) return false;
  std::string u = t.substr(0, colon), g = t.substr(colon + 1);
  return ParseInt(u.c_str(), 1, 0x7fffffffL, uid) && ParseInt(g.c_str(), 1, 0x7fffffffL, gid);
}

int Usage() {
  fprintf(stderr,
          "usage: cvlc SERVICE_ID [-v] OUTPUT_CHAIN [-t SECONDS] [-a SECRET_FILE] [-u UID:GID]\n");
  return kInternal;
}

// Reads and removes the password file.  Refused unless it is a plain file of
// ours that nobody else may read or write, and holds one line.
bool TakeSecret(const std::string& path, std::string* secret, std::string* err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *err = "cannot open the password file " + path;
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & 077) == 0 && st.st_size < 4096;
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while (ok && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path.c_str());
  if (!ok || n < 0) {
    *err = "the password file " + path + " is not ours alone";
    return false;
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty() || text.find_first_of("\r\n") != std::string::npos) {
    *err = "the password file holds no single-line password";
    return false;
  }
  *secret = text;
  return true;
}

// A pipe holding VLC's configuration with the password, its read end for
// the helper; -1 on failure.  VLC takes an option of its configuration only
// inside its module's section.  A password is far below the pipe's buffer, so
// the write never blocks.  VLC opens it again as /dev/fd/3, which checks the
// pipe's owner: it is handed to VLC's user.
int SecretConfigPipe(const std::string& secret, const vproc::Identity& as) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  if (fchown(p[0], as.uid, as.gid) != 0) {
    close(p[0]);
    close(p[1]);
    return -1;
  }
  const std::string conf = "[access_output_http]\nsout-http-pwd=" + secret + "\n";
  bool ok = write(p[1], conf.data(), conf.size()) == static_cast<ssize_t>(conf.size());
  close(p[1]);
  if (!ok) {
    close(p[0]);
    return -1;
  }
  return p[0];
}

// Becomes `as` for good (a copy runs in this process, not in a helper).
bool Become(const vproc::Identity& as, std::string* err) {
  if (geteuid() != 0 || as.uid == 0) return true;
  if (setgroups(as.groups.size(), as.groups.empty() ? nullptr : as.groups.data()) != 0 ||
      setgid(as.gid) != 0 || setuid(as.uid) != 0) {
    *err = "cannot become user " + std::to_string(as.uid);
    return false;
  }
  return true;
}

int Copy(const relay::CopyChain& chain, long sid, long seconds, const std::string& secret,
         const vproc::Identity& as) {
  std::string err;
  if (!Become(as, &err)) {
    fprintf(stderr, "cvlc: %s\n", err.c_str());
    return kInternal;
  }
  relay::CopyOptions o;
  o.source_address = vdvb::kTunerAddress;
  o.source_port = static_cast<int>(sid);
  o.password = secret;
  o.deadline_ms = seconds >= 0 ? seconds * 1000 : -1;
  relay::CopyEnd end = relay::RunCopy(chain, o, [] { return vproc::StopRequested(); }, &err);
  if (!err.empty()) fprintf(stderr, "cvlc: %s\n", err.c_str());
  switch (end) {
    case relay::CopyEnd::kDeadline: return kOk;
    case relay::CopyEnd::kStopped: return kStopped;
    case relay::CopyEnd::kInputEnded: return kBrokeOff;
    case relay::CopyEnd::kNoInput: return kNoInput;
    case relay::CopyEnd::kOutputFailed: return kNoOutput;
  }
  return kInternal;
}

}  // namespace

int main(int argc, char** argv) {
  if (!vproc::InitSignals()) return kInternal;
  long sid = 0, seconds = -1, uid = 0, gid = 0;
  bool verbose = false;
  std::string chain, secret_file;
  if (argc < 3 || !ParseInt(argv[1], 1, 65535, &sid)) return Usage();
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-v") {
      verbose = true;
    } else if (a == "-t") {
      if (i + 1 >= argc || !ParseInt(argv[++i], 0, 366L * 86400, &seconds)) return Usage();
    } else if (a == "-u") {
      if (i + 1 >= argc || uid > 0 || !ParseUser(argv[++i], &uid, &gid)) return Usage();
    } else if (a == "-a") {
      if (i + 1 >= argc || !secret_file.empty()) return Usage();
      secret_file = argv[++i];
    } else if (chain.empty() && !a.empty()) {
      chain = a;
    } else {
      return Usage();
    }
  }
  if (chain.empty()) return Usage();

  vproc::Identity as;
  std::string err, secret;
  if (!secret_file.empty() && !TakeSecret(secret_file, &secret, &err)) {
    fprintf(stderr, "cvlc: %s\n", err.c_str());
    return kInternal;
  }
  if (!ChooseIdentity(uid, gid, &as, &err)) {
    fprintf(stderr, "cvlc: %s\n", err.c_str());
    return kInternal;
  }

  // Usually the tuner was confirmed before we were started, and a moment is
  // allowed anyway (a viewer may follow a tuner start closely).  The daemon
  // may also start us while the tuner still tunes, saying in the
  // environment how long that may take.  The socket is tried every few
  // milliseconds: a refused connection costs next to nothing, and the
  // first bytes go out as soon as the tuner serves.
  long wait_ms = kTunerWaitMs;
  if (const char* w = getenv("ORVODTV_TUNER_WAIT_MS")) {
    long v = 0;
    if (ParseInt(w, 0, kTunerWaitMaxMs, &v)) wait_ms = std::max(v, kTunerWaitMs);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  bool answered = false;
  for (;;) {
    answered = TunerAnswers(static_cast<int>(sid));
    if (answered || std::chrono::steady_clock::now() >= until) break;
    if (vproc::SleepUnlessStopped(static_cast<int>(kTunerRetryMs))) return kStopped;
  }
  if (!answered) {
    fprintf(stderr, "cvlc: no stream at %s\n", vdvb::TunerUrl(static_cast<int>(sid)).c_str());
    return kNoInput;
  }

  relay::CopyChain copy;
  if (relay::ParseCopyChain(chain, &copy)) return Copy(copy, sid, seconds, secret, as);

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return kInternal;
  vproc::SpawnOptions opt;
  opt.as = &as;
  opt.stderr_fd = pipefd[1];
  opt.env = vproc::HelperEnv(&as);
  std::vector<std::string> args = vdvb::PlayerArgs(static_cast<int>(sid), chain);
  int config_fd = -1;
  if (!secret.empty()) {
    config_fd = SecretConfigPipe(secret, as);
    if (config_fd < 0) {
      close(pipefd[0]);
      close(pipefd[1]);
      return kInternal;
    }
    opt.fds.push_back({config_fd, 3});
    for (std::string& a : args)
      if (a == "--ignore-config") a = "--config=/dev/fd/3";
  }
  pid_t pid = vproc::Spawn(args, opt, &err);
  if (config_fd >= 0) close(config_fd);
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    fprintf(stderr, "cvlc: %s\n", err.c_str());
    return kInternal;
  }
  vdvb::VlcTrouble trouble = vdvb::VlcTrouble::kNone;
  // VLC's output does not give up when its writes fail (a full disk): it
  // drops every block, says so, and plays on until its input ends.  A
  // recording would hold the tuner for the rest of the programme while
  // writing nothing, so the first output error ends VLC; it keeps logging
  // while it drops blocks, so a VLC that ignores the SIGINT is killed.
  std::chrono::steady_clock::time_point output_failed_at;
  vproc::Outcome o = vproc::Supervise(
      pid, seconds >= 0 ? seconds * 1000 : -1, pipefd[0], [&](const std::string& line) {
        if (verbose) fprintf(stderr, "%s\n", line.c_str());
        if (trouble == vdvb::VlcTrouble::kNone) {
          trouble = vdvb::ClassifyVlcLine(line);
          if (trouble == vdvb::VlcTrouble::kOutput) {
            output_failed_at = std::chrono::steady_clock::now();
            kill(pid, SIGINT);
          }
        } else if (trouble == vdvb::VlcTrouble::kOutput &&
                   std::chrono::steady_clock::now() - output_failed_at > kOutputGrace) {
          kill(pid, SIGKILL);
        }
      });

  if (trouble == vdvb::VlcTrouble::kOutput) return kNoOutput;
  switch (o.how) {
    case vproc::End::kStopped: return kStopped;
    case vproc::End::kDeadline: return kOk;
    case vproc::End::kExited: break;
  }
  if (trouble == vdvb::VlcTrouble::kInput) return kNoInput;
  if (o.status >= 128) return kInternal;
  return kBrokeOff;
}
