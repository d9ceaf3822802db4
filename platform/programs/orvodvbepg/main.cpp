// orvodvbepg -d none -a 1: the guide grabber.
//
// Writes one guide file per channel of the channel list into the guide
// directory, named "epg.<sid>@<frequency>" after the list's own service id
// and frequency, holding {"unique_id", "eventdata"} with seven days of
// programmes from today's local midnight.  Each file is replaced whole, so
// the daemon never reads half a guide.  Channels the adapter does not
// broadcast get no file.  A stop (SIGINT) ends it between two files.
//
// "-d" names where debugging output goes ("none") and "-a" which channels to
// grab (1: all of the list); both are accepted as the daemon passes them.
// The programmes come from the virtual adapter's pattern, received for the
// adapter's "guide_ms_per_multiplex" on each multiplex of the list; reading a
// real frontend's guide tables is not part of this program.
//
// Exit status: 0 done, 1 failed, 2 stopped, 3 usage.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "platform/common/clock.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "platform/virtual/adapter.h"
#include "platform/virtual/guide.h"
#include "platform/virtual/proc.h"
#include "platform/virtual/tuning.h"

namespace {

constexpr int kGuideDays = 7;

int Failed(const std::string& msg) {
  fprintf(stderr, "orvodvbepg: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!vproc::InitSignals()) return 1;
  for (int i = 1; i < argc; ++i) {
    if ((!strcmp(argv[i], "-d") || !strcmp(argv[i], "-a")) && i + 1 < argc) {
      ++i;
    } else {
      fprintf(stderr, "usage: orvodvbepg -d none -a 1\n");
      return 3;
    }
  }
  if (!vdvb::FrontendPresent()) return Failed("no DVB-T adapter");
  if (!vdvb::AdapterInstalled())
    return Failed("no virtual adapter installed (a real tuner's guide is not read)");
  vdvb::Adapter adapter;
  std::string err;
  if (!vdvb::LoadAdapter(&adapter, &err)) return Failed(err);
  std::string list;
  if (!fileio::ReadFile(paths::ChannelsFile(), list))
    return Failed("cannot read the channel list " + paths::ChannelsFile());

  const std::string dir = paths::GuideDir();
  mkdir(paths::EtcDir().c_str(), 0755);
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Failed("cannot create " + dir);
  const time_t now = ClockNow();
  std::istringstream in(list);
  std::string line;
  int failed = 0;
  std::set<const vdvb::Multiplex*> received;
  while (std::getline(in, line)) {
    if (vproc::StopRequested()) return 2;
    vdvb::ChannelLine ch;
    if (!vdvb::ParseChannelLine(line, &ch)) continue;
    const vdvb::Service* s = adapter.FindService(ch.service_id, ch.frequency);
    if (!s) continue;
    if (received.insert(adapter.FindMultiplex(ch.frequency)).second &&
        vproc::SleepUnlessStopped(adapter.guide_ms_per_multiplex))
      return 2;
    int freq = static_cast<int>(ch.frequency);
    Json::Value doc = vdvb::GuideDocument(adapter, *s, ch.service_id, freq, now, kGuideDays);
    std::string path = dir + "/" + vdvb::GuideFileName(ch.service_id, freq);
    if (!fileio::WriteFileAtomic(path, jsonx::Compact(doc), 0644)) {
      ++failed;
      fprintf(stderr, "orvodvbepg: cannot write %s\n", path.c_str());
    }
  }
  return failed ? 1 : 0;
}
