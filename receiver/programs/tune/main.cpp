// tune TITLE [SID@FREQUENCY]: takes the tuner, tunes the channel called TITLE
// in the channel list and serves that one service's transport stream over
// HTTP on 127.0.0.126, port = the channel's service id, until SIGINT.  With
// the channel's id (service id and frequency in Hz, the daemon's
// "<sid>@<freq>") the line with that service id and frequency is tuned,
// whatever its title: exactly the line the daemon picked, even in a list
// where two lines share a title.  A DVB-T2 line tunes DVB-T2 with its PLP.
//
// The multiplex comes from the frontend seam: the virtual adapter (a
// generated multiplex or a capture) when its definition is installed, else
// the stick through libdvbv5.  Out of it only the service's packets go on:
// its elementary streams and PCR as broadcast, a PAT listing this programme
// alone and the service's PMT (relay::ServiceFilter).  On a stick the
// kernel's demultiplexer filters the same PIDs, so only they cross USB.
//
// The socket listens only once the service's PMT has come, so a listening
// socket is the readiness the daemon waits for; a service the PAT does not
// list is refused before anything listens.  After the socket is bound tune
// drops root for the player user (it parses broadcast input), keeping the
// DVB device nodes' group and the right to listen on a low port (a service
// id below 1024, asked for later).
//
// While it streams, tune writes the signal's figures about once a second to
// the status file (receiver/dvb/signal.h), opened before root is given up.
//
// The daemon starts tune with a Unix socket as its standard input: on it
// the daemon asks for further services of the same multiplex, each served
// on its own port (relay::TuneSession has the requests).  Started by
// hand, standard input is no socket and tune serves its one channel.
//
// Exit status: 0 after a stop, 1 when the channel cannot be served or the
// frontend failed, 2 on a usage error.
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/channel_line.h"
#include "platform/common/fileio.h"
#include "platform/common/paths.h"
#include "receiver/dvb/signal.h"
#include "receiver/dvb/tuning.h"
#include "receiver/open_frontend.h"
#include "receiver/relay/tune_session.h"
#include "receiver/virtual/adapter.h"
#include "receiver/virtual/proc.h"
#include "receiver/virtual/tuning.h"
#include "receiver/virtual/vlc.h"

namespace {

// A reader more than this behind (seconds of a typical service) is dropped.
constexpr size_t kBacklogLimit = 4u << 20;

int Fail(const std::string& msg) {
  fprintf(stderr, "tune: %s\n", msg.c_str());
  // A stop that came while we prepared is a stop, not a failure.
  return vproc::StopRequested() ? 0 : 1;
}

// Keeps, of root's rights, only the one to listen on a port below 1024.
bool KeepBindCapability() {
  struct __user_cap_header_struct hdr = {};
  struct __user_cap_data_struct data[2] = {};
  hdr.version = _LINUX_CAPABILITY_VERSION_3;
  const unsigned bit = 1u << CAP_NET_BIND_SERVICE;
  data[0].permitted = bit;
  data[0].effective = bit;
  return syscall(SYS_capset, &hdr, data) == 0;
}

// Whether standard input is the daemon's control socket.
bool ControlOnStdin() {
  struct stat st;
  int type = 0;
  socklen_t len = sizeof type;
  return fstat(0, &st) == 0 && S_ISSOCK(st.st_mode) &&
         getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

// Gives up root for the player user, keeping the groups of the DVB nodes.
bool DropPrivileges(std::string* err) {
  if (geteuid() != 0) return true;
  vproc::Identity as;
  if (!vproc::PlayerIdentity(&as, err)) return false;
  if (as.uid == 0) return true;
  std::vector<gid_t> groups = as.groups;
  struct stat st;
  if (stat(paths::DvbFrontend(0, 0).c_str(), &st) == 0 && st.st_gid != 0) groups.push_back(st.st_gid);
  if (setgroups(groups.size(), groups.data()) != 0 || setgid(as.gid) != 0 ||
      prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setuid(as.uid) != 0 || !KeepBindCapability()) {
    *err = "cannot become the player user";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!vproc::InitSignals()) return Fail("cannot set up signal handling");
  if (argc < 2 || argc > 3 || !*argv[1]) {
    fprintf(stderr, "usage: tune TITLE [SID@FREQUENCY]\n");
    return 2;
  }
  const std::string title = argv[1];
  int want_sid = 0;
  long long want_freq = 0;
  if (argc == 3) {
    char tail = 0;
    if (sscanf(argv[2], "%d@%lld%c", &want_sid, &want_freq, &tail) != 2 || want_sid < 1 ||
        want_freq < 1) {
      fprintf(stderr, "usage: tune TITLE [SID@FREQUENCY]\n");
      return 2;
    }
  }

  std::string list;
  if (!fileio::ReadFile(paths::ChannelsFile(), list))
    return Fail("cannot read the channel list " + paths::ChannelsFile());
  vdvb::ChannelLine ch;
  if (want_sid > 0) {
    if (!chanlist::FindById(list, want_sid, want_freq, &ch))
      return Fail("no channel " + std::string(argv[2]) + " (\"" + title + "\")");
  } else if (!chanlist::FindByTitle(list, title, &ch)) {
    return Fail("no channel \"" + title + "\"");
  }
  if (ch.service_id < 1 || ch.service_id > 65535) return Fail("bad service id for \"" + title + "\"");
  if (!vdvb::FrontendPresent()) return Fail("no DVB-T adapter");

  std::string err;
  std::unique_ptr<dvb::Frontend> fe = receiver::OpenFrontend(0, &err);
  if (!fe) return Fail(err.empty() ? "no DVB adapter" : err);
  // The signal's figures while we stream, for the page.  The status file is
  // opened before root is given up: the run directory is root's.
  dvb::SignalReporter signal("tune");
  std::string why;
  if (!signal.Hold(&why)) fprintf(stderr, "tune: no signal figures: %s\n", why.c_str());
  dvb::ReportingFrontend reporting(fe.get(), &signal);
  relay::TuneSession session(&reporting, vdvb::kTunerAddress, [] { return vproc::StopRequested(); });
  session.SetBacklogLimit(kBacklogLimit);
  using relay::TuneOutcome;
  TuneOutcome started =
      session.Start(dvb::ParamsFromLine(ch), static_cast<uint16_t>(ch.service_id), &err);
  if (started == TuneOutcome::kStopped) return 0;
  if (started != TuneOutcome::kServing) return Fail(err);
  if (!DropPrivileges(&err)) return Fail(err);
  if (!session.Run(ControlOnStdin() ? 0 : -1, &err)) return Fail(err);
  return 0;
}
