// status_action: "dtv_status", the whole state picture for the web front end.
// It refreshes the readiness flags and the dongle state itself, on the HTTP
// thread, without involving the main loop; every other member is one read of
// DaemonState.
//
// The front end polls this action more than any other, so the HTTP path
// writes its reply text directly (dtvStatusText) rather than through a
// document; dtvStatus gives the same members as a document.
#include <cstdio>

#include "daemon/api/actions.h"
#include "daemon/core/log.h"
#include "daemon/core/state.h"
#include "daemon/schedule/readiness.h"
#include "platform/common/signal_status.h"

namespace orvodtv {

namespace {

// How old a dongle probe the status may report: a tuner pulled out shows
// within this, while a front end polling several times a second does not
// open the device each time.
constexpr int64_t kDongleReportAgeMs = 500;

struct StatusPicture {
  bool stream_ready, scan_ready, record_ready, dongle_ready;
  int32_t scan, update, stream, livehttpstream, record, tune;
  int32_t tuned_sid, tuned_frequency;  // the channel the tuner serves (0: none)
  uint32_t state;
};

// Refreshes what a poll must show fresh, then reads each member once.
StatusPicture TakeStatus() {
  // The readiness flags as fresh loads of the data files give them, with the
  // schedule list's outcome known before the channel rule needs it
  // (otherwise record_ready would read false for a moment, and a recording
  // the main loop starts in that moment would be refused).  Files unchanged
  // since the last poll are not read again.
  RefreshStatusReadiness();
  RefreshDongleStatusWithin(kDongleReportAgeMs);

  DaemonState& st = State();
  StatusPicture p;
  p.stream_ready = st.stream_ready.load();
  p.scan_ready = st.scan_ready.load();
  p.record_ready = st.record_ready.load();
  p.dongle_ready = st.dongle_status.load() != DONGLE_NOT_FOUND;
  p.scan = st.process_table[SLOT_SCAN].load();
  p.update = st.process_table[SLOT_UPDATE].load();
  p.stream = st.process_table[SLOT_STREAM].load();
  p.livehttpstream = st.process_table[SLOT_LIVEHTTPSTREAM].load();
  p.record = st.process_table[SLOT_RECORD].load();
  p.tune = st.process_table[SLOT_TUNE].load();
  p.tuned_sid = st.tuned_channel_id.load();
  p.tuned_frequency = st.tuned_frequency.load();
  p.state = st.state.load();
  return p;
}

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

bool dtvStatus(Json::Value& reply) {
  const StatusPicture p = TakeStatus();
  // The names are literals: StaticString lets jsoncpp keep pointers to them
  // instead of copying each one.
  using Key = Json::StaticString;
  reply[Key("stream_ready")] = p.stream_ready;
  reply[Key("scan_ready")] = p.scan_ready;
  reply[Key("record_ready")] = p.record_ready;
  reply[Key("dongle_ready")] = p.dongle_ready;
  reply[Key("scan_process")] = p.scan;
  reply[Key("update_process")] = p.update;
  reply[Key("stream_process")] = p.stream;
  reply[Key("livehttpstream_process")] = p.livehttpstream;
  reply[Key("record_process")] = p.record;
  reply[Key("tune_process")] = p.tune;
  reply[Key("tuned_frequency")] = p.tuned_frequency;
  reply[Key("tuned_service_id")] = p.tuned_sid;
  reply[Key("state")] = static_cast<int>(p.state);
  return true;
}

bool dtvSignal(Json::Value& reply) {
  // Read from the holder's file, never from the device: the tuner belongs
  // to the program that holds it.
  Json::Value figures;
  reply["signal"] = signal_status::Read(&figures) ? figures : Json::Value();
  return true;
}

std::string dtvStatusText() {
  const StatusPicture p = TakeStatus();
  // The envelope's form: keys sorted, compact, "success" among them, a line
  // feed at the end.  Every value is a boolean or a 32-bit integer, so the
  // text fits the buffer whatever the values.
  char text[512];
  const int n = snprintf(
      text, sizeof text,
      "{\"dongle_ready\":%s,\"livehttpstream_process\":%d,\"record_process\":%d,"
      "\"record_ready\":%s,\"scan_process\":%d,\"scan_ready\":%s,\"state\":%d,"
      "\"stream_process\":%d,\"stream_ready\":%s,\"success\":true,\"tune_process\":%d,"
      "\"tuned_frequency\":%d,\"tuned_service_id\":%d,\"update_process\":%d}\n",
      Bool(p.dongle_ready), static_cast<int>(p.livehttpstream), static_cast<int>(p.record),
      Bool(p.record_ready), static_cast<int>(p.scan), Bool(p.scan_ready),
      static_cast<int>(p.state), static_cast<int>(p.stream), Bool(p.stream_ready),
      static_cast<int>(p.tune), static_cast<int>(p.tuned_frequency), static_cast<int>(p.tuned_sid),
      static_cast<int>(p.update));
  return std::string(text, n > 0 && n < static_cast<int>(sizeof text) ? n : 0);
}

}  // namespace orvodtv
