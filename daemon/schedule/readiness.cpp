// readiness: the loaders that re-read a data file into the caller's DtvData
// and set the readiness flags of DaemonState from what loaded, and the dongle
// refresh.  Both threads run them (the HTTP thread for the status action);
// each flag write is one store of a fresh result, and the last write wins.
//
// The web front end polls the status action, and each poll would read four
// files and parse the whole schedule list only to learn whether they load.
// RefreshStatusReadiness keeps that one bit per file instead, keyed on
// the file's identity (device, inode, size, change and modification times),
// and loads a file again only when one stat shows another identity.  The
// flags are set by the same three rules the loaders use.
#include "daemon/schedule/readiness.h"

#include <sys/stat.h>

#include <ctime>
#include <mutex>
#include <string>

#include "daemon/core/log.h"
#include "daemon/core/settings.h"
#include "daemon/core/state.h"
#include "daemon/schedule/data.h"
#include "daemon/schedule/internal.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace {

// The three flag rules, one per loader.  Each stores the flags a fresh load
// with these results gives.

void SetScanFlags(bool scanLoaded) { State().scan_ready = scanLoaded; }

void SetScheduleFlags(bool scheduleLoaded, bool channelsLoaded) {
  State().record_ready = scheduleLoaded && channelsLoaded;
}

void SetChannelFlags(bool channelsLoaded, bool streamChannel, bool scheduleLoaded) {
  DaemonState& st = State();
  st.stream_ready = true;
  if (streamChannel) {
    // A channel is configured for streaming: everything needs the list.
    st.stream_ready = channelsLoaded;
    st.update_ready = channelsLoaded;
    st.record_ready = channelsLoaded && scheduleLoaded;
  } else {
    st.stream_ready = false;
    st.update_ready = channelsLoaded;
    st.record_ready = channelsLoaded && scheduleLoaded;
  }
}

// Whether the stream settings name a channel for live streaming.
bool StreamChannelConfigured() {
  const Json::Value stream = LoadStreamSettings();
  const Json::Value& channel = jsonx::Get(stream, "channel_id");
  return jsonx::IsInt(channel) && jsonx::Int(channel) > 0;
}

}  // namespace

int RefreshDongleStatus() {
  DaemonState& st = State();
  const int status = ProbeDongle(st.adapter_index.load(), st.frontend_index.load());
  st.dongle_status = status;
  return status;
}

bool RefreshScheduleReadiness(DtvData& data) {
  const bool loaded = data.loadSchedule(paths::ScheduleFile());
  SetScheduleFlags(loaded, data.channelsLoaded);
  return loaded;
}

bool RefreshScanReadiness(DtvData& data) {
  const bool loaded = data.loadScanSettings(paths::ScanConfFile());
  SetScanFlags(loaded);
  return loaded;
}

bool RefreshChannelReadiness(DtvData& data) {
  const bool loaded = data.loadChannels(paths::ChannelsFile());
  SetChannelFlags(loaded, StreamChannelConfigured(), data.scheduleLoaded);
  return loaded;
}

// ---------------------------------------------------------------------------
// The status action's outcome memory

namespace {

// A file stamped this recently may still change without its stamps moving:
// timestamps come from a clock that ticks in steps (and on some file systems
// in whole seconds), so a rewrite of the same size within the same step
// leaves size and times as they were.  Such a file is loaded every time until
// its stamps are older than this.
constexpr int64_t kSettleNs = 2'000'000'000;

int64_t Ns(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime = 0;
  int64_t ctime = 0;

  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime &&
           ctime == o.ctime;
  }
};

// One remembered outcome.  A replaced file (new inode), a rewrite (size or
// times) and a removal (no stat) all miss.  The identity is taken before the
// load, so a change during the load shows as another identity next time.
struct Remembered {
  bool valid = false;
  std::string path;
  Identity id;
  bool outcome = false;
};

std::mutex g_mutex;
Remembered g_scan, g_channels, g_stream, g_schedule;
uint64_t g_reuses = 0;

// The outcome of `load` for `path`, from memory while the file's identity is
// unchanged.  Costs one stat on a hit; a miss also runs `load`.
template <typename Load>
bool Outcome(Remembered& slot, const std::string& path, Load load) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    slot.valid = false;
    return load();
  }
  Identity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = Ns(st.st_mtim);
  id.ctime = Ns(st.st_ctim);
  if (slot.valid && slot.path == path && slot.id == id) {
    ++g_reuses;
    return slot.outcome;
  }

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const bool settled = id.mtime < Ns(now) - kSettleNs && id.ctime < Ns(now) - kSettleNs;
  const bool outcome = load();
  slot.valid = settled;
  slot.path = path;
  slot.id = id;
  slot.outcome = outcome;
  return outcome;
}

}  // namespace

void RefreshStatusReadiness() {
  bool scan, channels, streamChannel, schedule;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    scan = Outcome(g_scan, paths::ScanConfFile(), [] {
      ORVOVideoOjson doc;
      return doc.load(paths::ScanConfFile());
    });
    channels = Outcome(g_channels, paths::ChannelsFile(), [] {
      DtvData data;
      return data.loadChannels(paths::ChannelsFile());
    });
    streamChannel = Outcome(g_stream, paths::StreamConfFile(), StreamChannelConfigured);
    // A plain read: saves replace the list by rename, so no lock is needed.
    schedule = Outcome(g_schedule, paths::ScheduleFile(), [] {
      ORVOVideoOjson doc;
      return sched::LoadScheduleList(doc, paths::ScheduleFile());
    });
  }
  SetScanFlags(scan);
  SetChannelFlags(channels, streamChannel, schedule);
  SetScheduleFlags(schedule, channels);
}

uint64_t StatusReadinessReuses() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_reuses;
}
