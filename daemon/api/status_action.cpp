// status_action: "dtv_status", the whole state picture for the web front end.
// It refreshes the readiness flags and probes the dongle itself, on the
// HTTP thread, without involving the main loop; every other member is one
// read of DaemonState.
#include "daemon/api/actions.h"
#include "daemon/core/log.h"
#include "daemon/core/state.h"
#include "daemon/schedule/readiness.h"

bool dtvStatus(Json::Value& reply) {
  // The readiness flags as fresh loads of the data files give them, with the
  // schedule list's outcome known before the channel rule needs it
  // (otherwise record_ready would read false for a moment, and a recording
  // the main loop starts in that moment would be refused).  Files unchanged
  // since the last poll are not read again; the dongle is probed every time.
  RefreshStatusReadiness();
  RefreshDongleStatus();

  // The names are literals: StaticString lets jsoncpp keep pointers to them
  // instead of copying each one, a good part of the reply's cost at the
  // rate the front end polls.
  using Key = Json::StaticString;
  DaemonState& st = State();
  reply[Key("stream_ready")] = st.stream_ready.load();
  reply[Key("scan_ready")] = st.scan_ready.load();
  reply[Key("record_ready")] = st.record_ready.load();
  reply[Key("dongle_ready")] = st.dongle_status.load() != DONGLE_NOT_FOUND;
  reply[Key("scan_process")] = st.process_table[SLOT_SCAN].load();
  reply[Key("update_process")] = st.process_table[SLOT_UPDATE].load();
  reply[Key("stream_process")] = st.process_table[SLOT_STREAM].load();
  reply[Key("livehttpstream_process")] = st.process_table[SLOT_LIVEHTTPSTREAM].load();
  reply[Key("record_process")] = st.process_table[SLOT_RECORD].load();
  reply[Key("tune_process")] = st.process_table[SLOT_TUNE].load();
  reply[Key("state")] = static_cast<int>(st.state.load());
  return true;
}
