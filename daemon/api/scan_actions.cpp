// scan_actions: the channel-scan actions of the HTTP API (scan_start,
// scan_query, scan_stop).
//
// A scan needs the dongle alone, so scan_start first ends a running stream
// and a running recording (each through the main loop, answered before the
// next step), then asks the main loop to start the scanner.  scan_query
// reads the progress file that the scanner keeps up to date; it never asks
// the main loop.
#include "daemon/api/action_common.h"
#include "daemon/api/actions.h"
#include "daemon/api/command_client.h"
#include "daemon/core/commands.h"
#include "daemon/core/files.h"
#include "daemon/core/log.h"
#include "daemon/core/state.h"
#include "daemon/schedule/readiness.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "platform/media/orvovidara.h"

namespace orvodtv {

bool scanStart(Json::Value& reply) {
  DaemonState& st = State();
  // Each read of `state` is fresh: the stream stop has been carried out by
  // the main loop, and `state` updated, before the recording test.
  if ((st.state & STATE_STREAMING) && !broadcastStop(reply)) return false;
  if ((st.state & STATE_RECORDING) && !recordStop(reply)) return false;
  if (RefreshDongleStatus() == DONGLE_NOT_FOUND) {
    SetErrno(reply, reply::kDongleNotFound);
    return false;
  }
  if (RefusedWhileScanning(reply)) return false;
  int answer = sendDaemonCommand(CMD_SCAN_START);
  if (answer == 0) return true;
  SetErrno(reply, answer);
  return false;
}

bool scanQuery(Json::Value& reply) {
  ORVOVideoOjson progressFile;
  progressFile.load(paths::ScanProgressFile());
  const Json::Value& progress = jsonx::Get(progressFile, "progress");

  // A finished scan (100) stays queryable until the next scan starts.
  bool scanning = State().state & STATE_SCANNING;
  if (!progress.isInt() || (!scanning && progress.asInt() != 100)) {
    SetErrno(reply, reply::kNoScan);
    return false;
  }
  if (progress.asInt() == -1) {  // the scanner lost the dongle
    SetErrno(reply, reply::kDongleNotFound);
    return false;
  }
  if (progress.asInt() == -2) {
    SetErrno(reply, reply::kNoScan);
    return false;
  }
  // The scanner writes 100 before it exits, and the scan is over only once
  // the main loop has collected it (the channel list settled, the state
  // idle).  Until then a client told 100 would go on to ask for the channel
  // list and be refused with "scan running".
  reply["progress"] = scanning && progress.asInt() >= 100 ? 99 : progress.asInt();
  reply["service_name"] = "";
  reply["scaned_count"] = 0;
  const Json::Value& count = jsonx::Get(progressFile, "scaned_count");
  if (count.isInt()) reply["scaned_count"] = count.asInt();
  const Json::Value& name = jsonx::Get(progressFile, "service_name");
  if (name.isString()) reply["service_name"] = TrimSpaces(name.asString());
  // Each frequency tuned so far with its lock and C/N, when the scanner
  // wrote them (a progress file without them answers as it always did).
  const Json::Value& freqs = jsonx::Get(progressFile, "frequencies");
  if (freqs.isArray()) reply["frequencies"] = freqs;
  return true;
}

bool scanStop(Json::Value& reply) {
  if (!(State().state & STATE_SCANNING)) {
    SetErrno(reply, reply::kNoScan);
    return false;
  }
  // Only the main loop's explicit failure to end the scanner (701) is a
  // failure; any other answer, a failed exchange included, counts as stopped.
  if (sendDaemonCommand(CMD_SCAN_STOP) == reply::kChildStopFailed) {
    SetErrno(reply, reply::kScanStopFailed);
    return false;
  }
  return true;
}

}  // namespace orvodtv
