// scan: the channel scan and the guide update.  See scan.h.
#include "daemon/tuner/scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "daemon/core/commands.h"
#include "daemon/core/log.h"
#include "daemon/core/process.h"
#include "daemon/core/state.h"
#include "daemon/schedule/data.h"
#include "daemon/schedule/readiness.h"
#include "daemon/schedule/schedule_lock.h"
#include "daemon/tuner/results.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

#define LOG_UNIT "daemon"

namespace {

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
  if (st.state != STATE_IDLE) return RES_NOT_IDLE;

  scan_ResetProgress();
  RefreshScanReadiness(data);

  std::string country, region;
  if (!ReadScanRegion(data, country, region)) return RES_NO_REGION;
  if (!scan_PlainName(country) || !scan_PlainName(region)) return RES_NO_REGION;

  std::string tuning = paths::TuningDataDir() + "/" + country + "/" + region;
  LOG("Scanning channels...");
  std::string scan = paths::ScanProgram();
  int pid = StartProgram(scan, {scan, "-D", "UTF-8", "-F", paths::ChannelsFile(), tuning});
  if (pid < 0) return RES_SCANNER_FAILED;

  PurgeRecordingEvents();
  RemoveTree(paths::GuideDir());

  st.state = STATE_SCANNING;
  st.process_table[SLOT_SCAN] = pid;
  return RES_OK;
}

int StartGuideUpdate(DtvData& data) {
  DaemonState& st = State();
  if (st.state != STATE_IDLE) return RES_NOT_IDLE;

  RefreshChannelReadiness(data);
  if (!st.update_ready) return RES_GUIDE_NOT_READY;

  Json::Value event;
  if (!data.nextEvent(event) || jsonx::IntAt(event, "command") != CMD_GUIDE_UPDATE)
    return RES_NO_EVENT;
  if (!data.deleteEventAt(jsonx::Int64At(event, "start_time"))) return RES_NO_EVENT;
  data.ensureUpdateEvent();

  LOG("Updating EPG...");
  std::string grabber = paths::GuideProgram();
  int pid = StartProgram(grabber, {grabber, "-d", "none", "-a", "1"});
  if (pid < 1) {
    LOG("Start orvodvbepg failed");
    return RES_GRABBER_FAILED;
  }
  st.state = STATE_UPDATING;
  st.process_table[SLOT_UPDATE] = pid;
  LOG("--Start update--> ok");
  return RES_OK;
}
