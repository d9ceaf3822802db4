#include "daemon/core/state.h"

#include "daemon/core/log.h"

namespace orvodtv {

namespace {
// A static instance: the HTTP thread may still look at it while the entry
// shuts down, and a static never dangles.
DaemonState g_state;
}  // namespace

DaemonState& State() { return g_state; }

void DaemonStateReset(int dongle) {
  for (auto& slot : g_state.process_table) slot = 0;
  g_state.stopping_pid = 0;
  g_state.tuned_channel_id = 0;
  g_state.tuned_frequency = 0;
  g_state.streamed_channel_id = 0;
  g_state.streamed_frequency = 0;
  g_state.requested_channel_id = 0;
  g_state.requested_frequency = 0;
  g_state.switching = SWITCH_NONE;
  g_state.state = STATE_IDLE;
  g_state.adapter_index = 0;
  g_state.frontend_index = 0;
  g_state.dongle_status = dongle;
  g_state.scan_ready = true;
  g_state.record_ready = true;
  g_state.stream_ready = true;
  g_state.update_ready = true;
}

DaemonState* DaemonStateCreate() {
  DaemonStateReset(ProbeDongle(0, 0));
  return &g_state;
}

void DaemonStateFree() { DaemonStateReset(0); }

}  // namespace orvodtv
