// scan: the channel scan and the guide update.  See scan.h.
#include "daemon/tuner/scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "daemon/core/commands.h"
#include "daemon/core/log.h"
#include "daemon/core/process.h"
#include "daemon/core/state.h"
#include "daemon/schedule/data.h"
#include "daemon/schedule/readiness.h"
#include "daemon/schedule/schedule_lock.h"
#include "platform/common/vocabulary.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "platform/common/spawn.h"

namespace orvodtv {

#define LOG_UNIT "daemon"

namespace {

// The channel list as it was when the scan started (empty: none); its end
// compares the scanner's list with it.  Main thread only.
std::string g_list_before;

const char kInitialProgress[] = "{\"progress\":0, \"service_name\":\"\",\"scaned_count\":0}";

// The query action reads the progress file from the start of a scan on; it
// must never show the previous scan's end.
void scan_ResetProgress() {
  int fd = open(paths::ScanProgressFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, kInitialProgress, sizeof kInitialProgress - 1);
  (void)n;
  close(fd);
}

// Country and region name a directory and a file below the tuning data; a
// name that is empty, holds a slash or is "." or ".." could point anywhere.
bool scan_PlainName(const std::string& s) {
  return !s.empty() && s.find('/') == std::string::npos && s != "." && s != "..";
}

// Starts the scanner (or the guide grabber) so that only a program that
// cannot run counts as a failed start: spawn::Start reports a failed exec
// itself, while one that runs and fails at once is reaped like any other and
// its end decides (FinishScan; for the grabber, the state goes back to
// idle).  The child gets default signals, an empty mask, /dev/null for its
// standard streams and none of our other descriptors.  -1 when it could not
// run.
int scan_Spawn(const std::string& path, const std::vector<std::string>& argv) {
  return static_cast<int>(spawn::Start(path, argv, spawn::Options()));
}

}  // namespace

bool ReadScanRegion(DtvData& data, std::string& country, std::string& region) {
  const Json::Value& c = jsonx::Get(data.scanSettings, "select_country");
  const Json::Value& r = jsonx::Get(data.scanSettings, "select_region");
  if (!c.isString() || !r.isString()) return false;
  country = c.asString();
  region = r.asString();
  return true;
}

void PurgeRecordingEvents() {
  ScheduleLock lock;
  ScheduleFiles files;
  if (!files.loadSchedule(paths::ScheduleFile())) return;  // nothing to purge
  files.purgeCommand(CMD_RECORD_START);
  files.saveSchedule();
}

int StartScan(DtvData& data) {
  DaemonState& st = State();
  if (st.state != STATE_IDLE) return reply::kNotIdle;

  scan_ResetProgress();
  RefreshScanReadiness(data);

  std::string country, region;
  if (!ReadScanRegion(data, country, region)) return reply::kNoRegion;
  if (!scan_PlainName(country) || !scan_PlainName(region)) return reply::kNoRegion;

  std::string tuning = paths::TuningDataDir() + "/" + country + "/" + region;
  g_list_before.clear();
  fileio::ReadFile(paths::ChannelsFile(), g_list_before);
  LOG("Scanning channels...");
  std::string scan = paths::ScanProgram();
  int pid = scan_Spawn(scan, {scan, "-D", "UTF-8", "-F", paths::ChannelsFile(), tuning});
  if (pid < 0) {
    LOG("scanner %s did not start", scan.c_str());
    return reply::kScannerFailed;
  }
  st.state = STATE_SCANNING;
  st.process_table[SLOT_SCAN] = pid;
  return reply::kOk;
}

void FinishScan(int exit_status) {
  // Done (0; 4: done, but some frequencies failed with a device error) or
  // stopped by the user (2, keeping what it found): the channel list is new,
  // so recordings and guides of the old one go.  A failed scan kept the old
  // list, and everything that refers to it stays.
  if (exit_status == 4) LOG("scan done, some frequencies failed: see the scan log");
  if (exit_status != 0 && exit_status != 2 && exit_status != 4) {
    LOG("scan failed (%d): channel list, recordings and guide kept", exit_status);
    return;
  }
  PurgeRecordingEvents();
  std::string after;
  fileio::ReadFile(paths::ChannelsFile(), after);
  if (after == g_list_before) {
    // The same channels: their guide is still theirs.
    LOG("scan found the channel list unchanged: guide kept");
    return;
  }
  RemoveTree(paths::GuideDir());
  // A new list has no guide until the update runs; the one that waits is
  // most of a day away.  Brought forward, it runs as soon as the daemon is
  // idle (the main loop plans it like any due entry).
  DtvData data;
  if (!after.empty() && data.makeUpdateDue()) LOG("new channel list: guide update due now");
}

int StartGuideUpdate(DtvData& data) {
  DaemonState& st = State();
  if (st.state != STATE_IDLE) return reply::kNotIdle;

  RefreshChannelReadiness(data);
  if (!st.update_ready) return reply::kGuideNotReady;

  Json::Value event;
  if (!data.nextEvent(event) || jsonx::IntAt(event, "command") != CMD_GUIDE_UPDATE)
    return reply::kNoEvent;
  if (!data.deleteEventAt(jsonx::Int64At(event, "start_time"))) return reply::kNoEvent;
  data.ensureUpdateEvent();

  LOG("Updating EPG...");
  std::string grabber = paths::GuideProgram();
  // As the scanner: a grabber that runs is started, whatever it does next.
  // It ends by itself once every table has come round, which on a small
  // multiplex (or the virtual adapter) takes less than a second; a grace
  // second that counted such an end as a failed start reported a finished
  // update as "Start orvodvbepg failed".  Its end is collected like any
  // other and sets the state back.
  int pid = scan_Spawn(grabber, {grabber, "-d", "none", "-a", "1"});
  if (pid < 1) {
    LOG("Start orvodvbepg failed");
    return reply::kGrabberFailed;
  }
  st.state = STATE_UPDATING;
  st.process_table[SLOT_UPDATE] = pid;
  LOG("--Start update--> ok");
  return reply::kOk;
}

}  // namespace orvodtv
