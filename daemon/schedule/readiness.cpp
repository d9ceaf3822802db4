// readiness: the loaders that re-read a data file into the caller's DtvData
// and set the readiness flags of DaemonState from what loaded, and the dongle
// refresh.  Both threads run them (the HTTP thread for the status action);
// each flag write is one store of a fresh result, and the last write wins.
//
// The web front end polls the status action, and each poll would read four
// files and parse the whole schedule list only to learn whether they load,
// and open the tuner device.  RefreshStatusReadiness keeps that one bit per
// file instead: an inotify watch on the settings directory says which files
// changed since the last poll (one read per poll), and where the watch cannot
// be had, the file's identity (device, inode, size, change and modification
// times) is compared, one stat per file.  The flags are set by the same three
// rules the loaders use.  The status action also takes a dongle probe of the
// last half second instead of opening the device on every poll.
#include "daemon/schedule/readiness.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "daemon/core/log.h"
#include "daemon/core/settings.h"
#include "daemon/core/state.h"
#include "daemon/schedule/data.h"
#include "daemon/schedule/internal.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace orvodtv {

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

// The last probe: its device, its result and when it was made.  A reuse
// also needs dongle_status to hold that result still, so a value stored by
// anything else (a reset of the state record) is never taken as a probe.
namespace {
std::mutex g_probeMutex;
std::string g_probeDevice;
int g_probeResult = 0;
int64_t g_probeAt = 0;  // CLOCK_MONOTONIC, ns; 0: none

int64_t MonotonicNs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
}  // namespace

int RefreshDongleStatus() {
  DaemonState& st = State();
  std::string device = paths::DvbFrontend(st.adapter_index.load(), st.frontend_index.load());
  const int status = ProbeDongle(st.adapter_index.load(), st.frontend_index.load());
  st.dongle_status = status;
  std::lock_guard<std::mutex> lock(g_probeMutex);
  g_probeDevice = std::move(device);
  g_probeResult = status;
  g_probeAt = MonotonicNs();
  return status;
}

int RefreshDongleStatusWithin(int64_t maxAgeMs) {
  DaemonState& st = State();
  {
    std::lock_guard<std::mutex> lock(g_probeMutex);
    const int64_t age = MonotonicNs() - g_probeAt;
    if (g_probeAt != 0 && age >= 0 && age < maxAgeMs * 1'000'000 &&
        st.dongle_status.load() == g_probeResult &&
        g_probeDevice ==
            paths::DvbFrontend(st.adapter_index.load(), st.frontend_index.load()))
      return g_probeResult;
  }
  return RefreshDongleStatus();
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

using fileio::Nanoseconds;

// One remembered outcome.  `watched`: the directory watch was in place
// before the load and the path is no symbolic link, so any later change of
// the file (written, replaced, removed, created, its rights changed) queues
// an event naming it, and the outcome holds until that event is read.
// Otherwise `valid` keys the outcome on the file's identity: a replaced file
// (new inode), a rewrite (size or times) and a removal (no stat) all miss.
// The identity is taken before the load, so a change during the load shows as
// another identity next time.
struct Remembered {
  explicit Remembered(const char* file) : name(file) {}
  const char* name;  // the file's name in the settings directory
  bool watched = false;
  bool valid = false;
  std::string path;
  fileio::FileIdentity id;
  bool outcome = false;
};

std::mutex g_mutex;
Remembered g_scan{"scan.conf"}, g_channels{"channels.conf"}, g_stream{"stream.conf"},
    g_schedule{"dtv_schedule.json"};
Remembered* const g_slots[] = {&g_scan, &g_channels, &g_stream, &g_schedule};
uint64_t g_reuses = 0;
bool g_watchAllowed = true;

// The watch on the settings directory.  Every poll drains its queue with one
// read (EAGAIN when nothing changed) instead of a stat per file.  The kernel
// queues the event within the system call that changes the directory entry
// or the file, so a change whose call returned before the poll began is seen
// by that poll: the watch adds no staleness.
struct DirWatch {
  int fd = -1;
  int wd = -1;
  std::string dir;
};
DirWatch g_watch;

void ForgetWatched() {
  for (Remembered* slot : g_slots) slot->watched = false;
}

void DropWatch() {
  if (g_watch.fd >= 0 && g_watch.wd >= 0) inotify_rm_watch(g_watch.fd, g_watch.wd);
  g_watch.wd = -1;
  g_watch.dir.clear();
  ForgetWatched();
}

// Reads every queued event and forgets the outcomes they concern.  An
// overflowed queue or a watch the kernel ended (directory removed, moved,
// its file system unmounted) forgets them all; the next poll watches again.
void DrainWatch() {
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = read(g_watch.fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) DropWatch();  // cannot tell what changed
      return;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        ForgetWatched();
      } else if (ev->wd != g_watch.wd) {
        continue;  // a watch given up earlier
      } else if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        DropWatch();
      } else if (ev->len > 0) {
        for (Remembered* slot : g_slots)
          if (strcmp(ev->name, slot->name) == 0) slot->watched = false;
      }
    }
  }
}

// Brings the watch onto `dir` (the root may differ between runs of the
// tests) and drains it.  Returns whether outcomes may rest on it; without it
// (no inotify, no directory yet) every poll stats the files.
bool SyncWatch(const std::string& dir) {
  if (!g_watchAllowed) return false;
  if (g_watch.fd < 0) {
    g_watch.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_watch.fd < 0) return false;
  }
  if (g_watch.wd >= 0 && g_watch.dir != dir) DropWatch();
  if (g_watch.wd < 0) {
    ForgetWatched();
    g_watch.wd = inotify_add_watch(
        g_watch.fd, dir.c_str(),
        IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
            IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (g_watch.wd < 0) return false;
    g_watch.dir = dir;
  }
  DrainWatch();
  return g_watch.wd >= 0;
}

// The outcome of `load` for `path`, from memory while the file is unchanged.
// Costs nothing on a watched hit, one stat on an unwatched one; a miss also
// runs `load`.
template <typename Load>
bool Outcome(Remembered& slot, const std::string& path, bool watching, Load load) {
  if (watching) {
    if (slot.watched && slot.path == path) {
      ++g_reuses;
      return slot.outcome;
    }
    // The watch sees the directory entry, not what a link points to.
    struct stat lst;
    const bool link = lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    slot.outcome = load();
    slot.watched = !link;
    slot.path = path;
    if (slot.watched) return slot.outcome;
  }

  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    slot.valid = false;
    return load();
  }
  const fileio::FileIdentity id = fileio::IdentityOf(st);
  if (slot.valid && slot.path == path && slot.id == id) {
    ++g_reuses;
    return slot.outcome;
  }

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const bool settled = id.mtimeNs < Nanoseconds(now) - kSettleNs && id.ctimeNs < Nanoseconds(now) - kSettleNs;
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
    const bool watching = SyncWatch(paths::EtcDir());
    // The watch sees etc only: settings in a directory of their own are
    // statted instead.
    const bool settingsWatched = watching && paths::SettingsDir() == paths::EtcDir();
    scan = Outcome(g_scan, paths::ScanConfFile(), settingsWatched, [] {
      ORVOVideoOjson doc;
      return doc.loadSettings(paths::ScanConfFile());
    });
    channels = Outcome(g_channels, paths::ChannelsFile(), watching, [] {
      DtvData data;
      return data.loadChannels(paths::ChannelsFile());
    });
    streamChannel =
        Outcome(g_stream, paths::StreamConfFile(), settingsWatched, StreamChannelConfigured);
    // A plain read: saves replace the list by rename, so no lock is needed.
    schedule = Outcome(g_schedule, paths::ScheduleFile(), watching, [] {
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

void StatusReadinessWatch(bool allowed) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_watchAllowed = allowed;
  DropWatch();
  for (Remembered* slot : g_slots) slot->valid = false;
}

}  // namespace orvodtv
