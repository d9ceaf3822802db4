// status_action: "dtv_status", the whole state picture for the web front end.
// It reloads the readiness flags and probes the dongle itself, on the HTTP
// thread, without involving the main loop; every other member is one read
// of DaemonState.
#include "daemon/api/actions.h"
#include "daemon/core/log.h"
#include "daemon/core/state.h"
#include "daemon/schedule/data.h"
#include "daemon/schedule/readiness.h"
#include "platform/common/paths.h"

bool dtvStatus(Json::Value& reply) {
  // A private DtvData, never the main loop's.  The schedule list is read
  // once up front so that the channel loader already knows whether it loads:
  // otherwise record_ready would read false for a moment, and a recording
  // the main loop starts in that moment would be refused.
  DtvData data;
  data.loadSchedule(paths::ScheduleFile());
  RefreshScanReadiness(data);
  RefreshChannelReadiness(data);
  RefreshScheduleReadiness(data);
  RefreshDongleStatus();

  DaemonState& st = State();
  reply["stream_ready"] = st.stream_ready.load();
  reply["scan_ready"] = st.scan_ready.load();
  reply["record_ready"] = st.record_ready.load();
  reply["dongle_ready"] = st.dongle_status.load() != DONGLE_NOT_FOUND;
  reply["scan_process"] = st.process_table[SLOT_SCAN].load();
  reply["update_process"] = st.process_table[SLOT_UPDATE].load();
  reply["stream_process"] = st.process_table[SLOT_STREAM].load();
  reply["livehttpstream_process"] = st.process_table[SLOT_LIVEHTTPSTREAM].load();
  reply["record_process"] = st.process_table[SLOT_RECORD].load();
  reply["tune_process"] = st.process_table[SLOT_TUNE].load();
  reply["state"] = static_cast<int>(st.state.load());
  return true;
}
