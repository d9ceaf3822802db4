// cvlc SID -v CHAIN [-t SECONDS]: plays the tuner's stream of service SID
// (http://127.0.0.126:SID) through Debian's VLC with the output chain CHAIN,
// for SECONDS when given, else until stopped.
//
// VLC refuses to run as root, and a decoder of broadcast input should not.
// It runs as whoever owns the place the chain writes to (the recording file
// the daemon created as the recording's user, or the live stream's segment
// directory), or as the player user when that is root or the chain writes no
// file.  cvlc stays VLC's parent: SIGINT or SIGTERM is passed on to it.
//
// Exit status (the daemon turns it into the recording's status):
//   0    ran for its SECONDS (or VLC was asked to end at the deadline)
//   1    the tuner's stream could not be read
//   2    stopped by SIGINT or SIGTERM
//   3    the output could not be written
//   4    the stream ended before the deadline (or, without one, at all)
//   255  bad arguments, or VLC could not be started or crashed
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/virtual/proc.h"
#include "platform/virtual/vlc.h"

namespace {

enum Exit { kOk = 0, kNoInput = 1, kStopped = 2, kNoOutput = 3, kBrokeOff = 4, kInternal = 255 };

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

// The identity VLC runs as for this chain (see the top of the file).
bool ChooseIdentity(const std::string& chain, vproc::Identity* as, std::string* err) {
  std::string target = vdvb::OutputTargetOf(chain);
  if (!target.empty()) {
    struct stat st;
    std::string dir = target.substr(0, target.rfind('/'));
    if (dir.empty()) dir = "/";
    if ((stat(target.c_str(), &st) == 0 || stat(dir.c_str(), &st) == 0) && st.st_uid != 0) {
      *as = vproc::OwnerIdentity(st.st_uid, st.st_gid);
      return true;
    }
  }
  return vproc::PlayerIdentity(as, err);
}

int Usage() {
  fprintf(stderr, "usage: cvlc SERVICE_ID [-v] OUTPUT_CHAIN [-t SECONDS]\n");
  return kInternal;
}

}  // namespace

int main(int argc, char** argv) {
  if (!vproc::InitSignals()) return kInternal;
  long sid = 0, seconds = -1;
  bool verbose = false;
  std::string chain;
  if (argc < 3 || !ParseInt(argv[1], 1, 65535, &sid)) return Usage();
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-v") {
      verbose = true;
    } else if (a == "-t") {
      if (i + 1 >= argc || !ParseInt(argv[++i], 0, 366L * 86400, &seconds)) return Usage();
    } else if (chain.empty() && !a.empty()) {
      chain = a;
    } else {
      return Usage();
    }
  }
  if (chain.empty()) return Usage();

  vproc::Identity as;
  std::string err;
  if (!ChooseIdentity(chain, &as, &err)) {
    fprintf(stderr, "cvlc: %s\n", err.c_str());
    return kInternal;
  }

  // The tuner was confirmed before we were started; allow it a moment anyway
  // (a viewer may follow a tuner start closely).
  bool answered = false;
  for (int i = 0; i < 30 && !answered; ++i) {
    answered = TunerAnswers(static_cast<int>(sid));
    if (!answered && vproc::SleepUnlessStopped(100)) return kStopped;
  }
  if (!answered) {
    fprintf(stderr, "cvlc: no stream at %s\n", vdvb::TunerUrl(static_cast<int>(sid)).c_str());
    return kNoInput;
  }

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return kInternal;
  vproc::SpawnOptions opt;
  opt.as = &as;
  opt.stderr_fd = pipefd[1];
  opt.env = vproc::HelperEnv(&as);
  pid_t pid = vproc::Spawn(vdvb::PlayerArgs(static_cast<int>(sid), chain), opt, &err);
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    fprintf(stderr, "cvlc: %s\n", err.c_str());
    return kInternal;
  }
  vdvb::VlcTrouble trouble = vdvb::VlcTrouble::kNone;
  vproc::Outcome o = vproc::Supervise(
      pid, seconds >= 0 ? seconds * 1000 : -1, pipefd[0], [&](const std::string& line) {
        if (verbose) fprintf(stderr, "%s\n", line.c_str());
        if (trouble == vdvb::VlcTrouble::kNone) trouble = vdvb::ClassifyVlcLine(line);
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
