// child_exits: the state machine's side of a child's end.  See child_exits.h.
//
// One case per slot; the recording's end has its own file (record.cpp,
// FinishRecording) because it also settles the recorded file, and the
// scan's (scan.cpp, FinishScan) because it settles the channel list.
#include "daemon/tuner/child_exits.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include "daemon/core/files.h"
#include "daemon/core/log.h"
#include "daemon/core/settings.h"
#include "daemon/core/state.h"
#include "daemon/tuner/children.h"
#include "daemon/tuner/record.h"
#include "daemon/tuner/scan.h"
#include "daemon/tuner/stream.h"
#include "daemon/tuner/tuner_lock.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace orvodtv {

#define LOG_UNIT "daemon"

namespace {

// After a stream child ended: streaming is over unless the other stream kind
// still runs; a recording that runs beside it keeps its bit.
void child_StreamEnded(DaemonState& st, int other_slot) {
  if (st.process_table[other_slot] > 0) return;
  st.streamed_channel_id = 0;
  st.streamed_frequency = 0;
  st.state = (st.state & STATE_RECORDING) ? STATE_RECORDING : STATE_IDLE;
}

}  // namespace

void HandleChildExit(int pid, int exit_status) {
  if (pid < 1) return;
  DaemonState& st = State();
  int slot = 0;
  while (slot < SLOT_COUNT && st.process_table[slot] != pid) ++slot;
  if (slot == SLOT_COUNT) return;  // not ours (e.g. ended in its grace second)

  LOG("Binary(%d)[pid=%d] exited value:%d", slot, pid, exit_status);
  int before = static_cast<int>(st.state);
  switch (slot) {
    case SLOT_SCAN:
      LOG("[%d]--scan stopped--> ", before);
      // Settled before the state says idle: a client that sees the scan
      // over finds the schedule and guide that go with the new list.
      FinishScan(exit_status);
      st.state = STATE_IDLE;
      st.process_table[SLOT_SCAN] = 0;
      break;

    case SLOT_STREAM:
      LOG("[%d]--http stream stopped--> ", before);
      unlink(paths::AppleLiveStreamFile().c_str());
      st.process_table[SLOT_STREAM] = 0;
      child_StreamEnded(st, SLOT_LIVEHTTPSTREAM);
      DropUnusedServices();
      break;

    case SLOT_RECORD:
      LOG("[%d]--record stopped--> ", before);
      FinishRecording(exit_status);
      DropUnusedServices();
      break;

    case SLOT_UPDATE:
      LOG("[%d]--update stopped--> ", before);
      st.state = STATE_IDLE;
      st.process_table[SLOT_UPDATE] = 0;
      break;

    case SLOT_TUNE: {
      LOG("[%d]--tune stopped--> ", before);
      // Without the tuner its consumer reads nothing; end it.  Its own exit
      // arrives later and is processed like any other.
      int stream = st.process_table[SLOT_STREAM];
      int record = st.process_table[SLOT_RECORD];
      if ((st.state & STATE_STREAMING) && stream != 0)
        kill(stream, SIGTERM);
      else if ((st.state & STATE_RECORDING) && record != 0)
        kill(record, SIGTERM);
      st.state = STATE_IDLE;
      st.process_table[SLOT_TUNE] = 0;
      st.tuned_channel_id = 0;
      st.tuned_frequency = 0;
      break;
    }

    case SLOT_LIVEHTTPSTREAM:
      LOG("[%d]--live-http stream stopped--> ", before);
      st.process_table[SLOT_LIVEHTTPSTREAM] = 0;
      child_StreamEnded(st, SLOT_STREAM);
      CleanLiveSegments();
      DropUnusedServices();
      break;

    case SLOT_PROBE:
      st.process_table[SLOT_PROBE] = 0;
      break;

    default:
      break;
  }
}

void RegisterChildExitHandler() { SetChildExitHandler(HandleChildExit); }

}  // namespace orvodtv
