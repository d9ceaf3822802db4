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
// DVB device nodes' group.
//
// Exit status: 0 after a stop, 1 when the channel cannot be served or the
// frontend failed, 2 on a usage error.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/channel_line.h"
#include "platform/common/fileio.h"
#include "platform/common/paths.h"
#include "receiver/dvb/tuning.h"
#include "receiver/open_frontend.h"
#include "receiver/relay/service_filter.h"
#include "receiver/relay/ts_server.h"
#include "receiver/virtual/adapter.h"
#include "receiver/virtual/proc.h"
#include "receiver/virtual/tuning.h"
#include "receiver/virtual/vlc.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kLockDeadline(3000);
constexpr milliseconds kLockDeadlineT2(5000);
// A PAT comes every 100 ms on air; a capture may need a whole pass for the
// PMT of its service.
constexpr milliseconds kPatDeadline(3000);
constexpr milliseconds kPmtDeadline(5000);
// How often the loop looks at its sockets and the frontend: packets wait
// at most this long, and the loop wakes a hundred times a second, not at
// every packet.
constexpr int kTickMs = 10;
constexpr size_t kBatch = 256;
// A reader more than this behind (seconds of a typical service) is dropped.
constexpr size_t kBacklogLimit = 4u << 20;

int Fail(const std::string& msg) {
  fprintf(stderr, "tune: %s\n", msg.c_str());
  // A stop that came while we prepared is a stop, not a failure.
  return vproc::StopRequested() ? 0 : 1;
}

// Feeds the multiplex through the filter until `done` says so or the
// deadline passes; output made meanwhile is kept for the first readers'
// sake only as tables (ServiceFilter::Tables).  False on a frontend error.
template <typename Done>
bool ReadUntil(dvb::Frontend* fe, relay::ServiceFilter* filter, milliseconds deadline, Done done,
               std::string* err) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<uint8_t> buf(kBatch * relay::kTsPacket), out;
  unsigned gen = filter->Generation();
  while (!done() && std::chrono::steady_clock::now() < until && !vproc::StopRequested()) {
    int n = fe->ReadPackets(buf.data(), kBatch, milliseconds(50));
    if (n < 0) {
      *err = fe->Error().empty() ? "the frontend failed" : fe->Error();
      return false;
    }
    out.clear();
    for (int i = 0; i < n; ++i) filter->Push(buf.data() + i * relay::kTsPacket, &out);
    if (filter->Generation() != gen) {
      gen = filter->Generation();
      fe->SetPids(filter->WantedPids());
    }
  }
  return true;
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
  if (setgroups(groups.size(), groups.data()) != 0 || setgid(as.gid) != 0 || setuid(as.uid) != 0) {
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
  const dvb::TuneParams params = dvb::ParamsFromLine(ch);
  relay::ServiceFilter filter(static_cast<uint16_t>(ch.service_id));
  // Only the PAT at first: on a stick nothing else crosses USB, and the
  // virtual adapter serves tables alone faster.
  fe->SetPids(filter.WantedPids());
  // DVB-T2 demodulators lock later than DVB-T ones.
  dvb::TuneResult tuned = fe->Tune(params, ch.t2 ? kLockDeadlineT2 : kLockDeadline);
  if (vproc::StopRequested()) return 0;
  if (tuned != dvb::TuneResult::kLocked)
    return Fail(fe->Error().empty() ? "no signal on " + std::to_string(ch.frequency) + " Hz"
                                    : fe->Error());

  // A channel its multiplex does not carry (any more) is refused at once,
  // rather than served as an empty stream.
  using Listing = relay::ServiceFilter::Listing;
  if (!ReadUntil(fe.get(), &filter, kPatDeadline,
                 [&] { return filter.ServiceListing() != Listing::kUnknown; }, &err))
    return Fail(err);
  if (vproc::StopRequested()) return 0;
  if (filter.ServiceListing() == Listing::kUnknown)
    return Fail("no PAT on " + std::to_string(ch.frequency) + " Hz");
  if (filter.ServiceListing() == Listing::kNotListed)
    return Fail("service " + std::to_string(ch.service_id) + " is not broadcast on " +
                std::to_string(ch.frequency) + " Hz");
  if (!ReadUntil(fe.get(), &filter, kPmtDeadline, [&] { return filter.Serving(); }, &err))
    return Fail(err);
  if (vproc::StopRequested()) return 0;
  if (!filter.Serving())
    return Fail("no PMT for service " + std::to_string(ch.service_id) + " on " +
                std::to_string(ch.frequency) + " Hz");

  relay::TsServer server;
  server.SetBacklogLimit(kBacklogLimit);
  if (!server.Listen(vdvb::kTunerAddress, ch.service_id, &err)) return Fail(err);
  if (!DropPrivileges(&err)) return Fail(err);

  std::vector<uint8_t> buf(kBatch * relay::kTsPacket), out;
  unsigned gen = filter.Generation();
  fe->SetPids(filter.WantedPids());
  auto intro = [&filter] { return filter.Tables(); };
  while (!vproc::StopRequested()) {
    server.Service(kTickMs, intro);
    for (;;) {
      int n = fe->ReadPackets(buf.data(), kBatch, milliseconds(1));
      if (n < 0) return Fail(fe->Error().empty() ? "the frontend failed" : fe->Error());
      out.clear();
      for (int i = 0; i < n; ++i) filter.Push(buf.data() + i * relay::kTsPacket, &out);
      server.Broadcast(out.data(), out.size());
      if (filter.Generation() != gen) {
        // A new PMT (or PAT) named other PIDs: the demultiplexer follows.
        gen = filter.Generation();
        fe->SetPids(filter.WantedPids());
      }
      if (static_cast<size_t>(n) < kBatch) break;
    }
  }
  return 0;
}
