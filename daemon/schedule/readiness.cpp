// readiness: the loaders that re-read a data file into the caller's DtvData
// and set the readiness flags of DaemonState from what loaded, and the dongle
// refresh.  Both threads run them (the HTTP thread for the status action);
// each flag write is one store of a fresh result, and the last write wins.
#include "daemon/schedule/readiness.h"

#include "daemon/core/log.h"
#include "daemon/core/settings.h"
#include "daemon/core/state.h"
#include "daemon/schedule/data.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

int RefreshDongleStatus() {
  DaemonState& st = State();
  const int status = ProbeDongle(st.adapter_index.load(), st.frontend_index.load());
  st.dongle_status = status;
  return status;
}

bool RefreshScheduleReadiness(DtvData& data) {
  const bool loaded = data.loadSchedule(paths::ScheduleFile());
  State().record_ready = loaded && data.channelsLoaded;
  return loaded;
}

bool RefreshScanReadiness(DtvData& data) {
  const bool loaded = data.loadScanSettings(paths::ScanConfFile());
  State().scan_ready = loaded;
  return loaded;
}

bool RefreshChannelReadiness(DtvData& data) {
  const bool loaded = data.loadChannels(paths::ChannelsFile());
  const Json::Value stream = LoadStreamSettings();
  const Json::Value& channel = jsonx::Get(stream, "channel_id");
  DaemonState& st = State();
  st.stream_ready = true;
  if (jsonx::IsInt(channel) && jsonx::Int(channel) > 0) {
    // A channel is configured for streaming: everything needs the list.
    st.stream_ready = loaded;
    st.update_ready = loaded;
    st.record_ready = loaded && data.scheduleLoaded;
  } else {
    st.stream_ready = false;
    st.update_ready = loaded;
    st.record_ready = loaded && data.scheduleLoaded;
  }
  return loaded;
}
