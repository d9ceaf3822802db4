// transition: the operation state machine.  See transition.h.
//
// One branch per command.  Each start runs its guards in the same order -
// scan check, guide stop, dongle probe, slot check, start - and the start
// operations (stream.cpp, record.cpp, scan.cpp) move `state` themselves;
// children's ends move it back (children.cpp).  Nothing here caches a field
// of DaemonState across a call that can block: a stop processes child exits
// while it waits.
#include "daemon/tuner/transition.h"

#include <cstdint>

#include "daemon/core/commands.h"
#include "daemon/core/log.h"
#include "daemon/core/state.h"
#include "daemon/schedule/data.h"
#include "daemon/schedule/readiness.h"
#include "daemon/tuner/children.h"
#include "daemon/tuner/record.h"
#include "platform/common/vocabulary.h"
#include "daemon/tuner/scan.h"
#include "daemon/tuner/stream.h"
#include "platform/common/clock.h"
#include "platform/common/jsonx.h"

namespace orvodtv {

#define LOG_UNIT "daemon"

namespace {

int tr_State() { return static_cast<int>(State().state.load()); }
bool tr_Has(uint32_t bit) { return (State().state & bit) != 0; }

// The guide grabber gives way to every other use of the dongle.  0 when no
// update ran or it ended, else the stop's 701.
int tr_StopGuideUpdateFirst() { return tr_Has(STATE_UPDATING) ? StopChild(SLOT_UPDATE) : reply::kOk; }

// Stops the recording because the schedule no longer asks for it.
int tr_StopRecordingIfAny(int otherwise) {
  int pid = State().process_table[SLOT_RECORD];
  if (!tr_Has(STATE_RECORDING) || pid < 1) return otherwise;
  LOG("stop record bin(pid=%d)", pid);
  int r = StopChild(SLOT_RECORD);
  LOG("stop record ok");
  return r;
}

int tr_ScheduleChanged(DtvData& data) {
  LOG("[%d]--command modified--> ", tr_State());
  RefreshScheduleReadiness(data);
  data.ensureUpdateEvent();
  if (tr_Has(STATE_SCANNING)) {
    LOG("Command[%d] trigger but now in scanning, return...", CMD_SCHEDULE_CHANGED);
    return reply::kOk;
  }
  int64_t now = static_cast<int64_t>(ClockNow());
  Json::Value next;
  if (!data.nextEvent(next)) {
    LOG("Next event not found:%s", jsonx::Compact(data.schedule).c_str());
    return tr_StopRecordingIfAny(reply::kNoEvent);
  }
  if (now < jsonx::Int64At(next, "start_time")) return tr_StopRecordingIfAny(reply::kOk);
  // The next event has started; the main loop's timer runs it.
  if (tr_Has(STATE_UPDATING)) return StopChild(SLOT_UPDATE);
  return reply::kOk;
}

int tr_StreamStart(DtvData& data, int command) {
  LOG("[%d]--stream start--> ", tr_State());
  State().switching = SWITCH_NONE;
  int r = tr_StopGuideUpdateFirst();
  if (tr_Has(STATE_SCANNING)) {
    LOG("Event[%d] trigger but now in scanning, return...", command);
    return r;
  }
  if (RefreshDongleStatus() == DONGLE_NOT_FOUND) {
    LOG("Event[%d] trigger but dongle broken(%d), return...", command,
        static_cast<int>(State().dongle_status));
    return r;
  }
  if (r == reply::kOk) r = StartStream(data, command);
  LOG("-----Stream start Result-->%d", r);
  return r;
}

int tr_ScanStart(DtvData& data) {
  LOG("[%d]--scan start--> ", tr_State());
  int r = tr_StopGuideUpdateFirst();
  if (RefreshDongleStatus() != DONGLE_READY) {
    LOG("Event[%d] trigger but dongle broken(%d), return...", CMD_SCAN_START,
        static_cast<int>(State().dongle_status));
    return r;
  }
  if (r == reply::kOk) r = StartScan(data);
  return r;
}

int tr_RecordStart(DtvData& data) {
  LOG("[%d]--Record start-->", tr_State());
  if (tr_Has(STATE_SCANNING)) {
    LOG("Event[%d] trigger but now in scanning, return...", CMD_RECORD_START);
    return reply::kOk;
  }
  int r = tr_StopGuideUpdateFirst();
  if (RefreshDongleStatus() == DONGLE_NOT_FOUND) {
    LOG("Transit[%d] trigger but dongle not found, return...", CMD_RECORD_START);
    SetRecordStatus(data, 0, 0, 0, event_status::kNoDongle);
    return r;
  }
  if (State().process_table[SLOT_RECORD] != 0) {
    LOG("Transit[%d] trigger but already recording, return...", CMD_RECORD_START);
    return r;
  }
  if (r == reply::kOk) {
    int64_t start = 0;
    int sid = 0, freq = 0;
    r = StartRecording(data, &start, &sid, &freq);
    ReportRecordStart(data, start, sid, freq, r);
  }
  LOG("-----Record start Result-->%d", r);
  return r;
}

int tr_GuideUpdate(DtvData& data) {
  LOG("[%d]--Update start-->", tr_State());
  if (tr_Has(STATE_SCANNING)) {
    LOG("Event[%d] trigger but now in scanning, return...", CMD_GUIDE_UPDATE);
    return reply::kOk;
  }
  if (RefreshDongleStatus() != DONGLE_READY) {
    LOG("Event[%d] trigger but dongle broken(%d), return...", CMD_GUIDE_UPDATE,
        static_cast<int>(State().dongle_status));
    return reply::kOk;
  }
  int r = StartGuideUpdate(data);
  LOG("-----Update start Result-->%d", r);
  return r;
}

}  // namespace

int RunTransition(DtvData& data, int command) {
  LOG("Trasition recevied %d", command);
  switch (command) {
    case CMD_SCHEDULE_CHANGED:
      return tr_ScheduleChanged(data);
    case CMD_STREAM_START:
    case CMD_LIVEHTTP_START:
      return tr_StreamStart(data, command);
    case CMD_SCAN_START:
      return tr_ScanStart(data);
    case CMD_RECORD_START:
      return tr_RecordStart(data);
    case CMD_GUIDE_UPDATE:
      return tr_GuideUpdate(data);
    case CMD_RECORD_STOP:
      LOG("[%d]--command record_stop--> ", tr_State());
      StopChild(SLOT_RECORD);  // nothing recording is no failure here
      return reply::kOk;
    case CMD_STREAM_STOP:
      LOG("[%d]--command stram_stop--> ", tr_State());
      // Its end ends the players on it (HandleChildExit) within this stop.
      // Within a channel switch a viewer waits: each end is taken as it
      // comes, not after the stop's fixed pauses.
      if (State().switching != SWITCH_NONE) {
        if (State().switching == SWITCH_RETUNE && !tr_Has(STATE_RECORDING) &&
            State().process_table[SLOT_TUNE] > 0)
          StopChildPromptly(SLOT_TUNE);
        return StopStreamsPromptly();
      }
      return StopStreams();
    case CMD_SCAN_STOP:
      LOG("[%d]--command scan_stop--> ", tr_State());
      return StopChild(SLOT_SCAN);
    default:
      return reply::kOk;
  }
}

}  // namespace orvodtv
