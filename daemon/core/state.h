// state: DaemonState, the one record through which the daemon's parts share
// what it is doing right now (child pids, activity mask, tuned channel,
// dongle status, readiness flags).
//
// The main thread owns it; the HTTP thread reads it field by field without a
// lock and writes only dongle_status and the readiness flags.  Every field is
// an independent atomic word, so a reader may see one field updated and
// another not yet - every reader tests one field at a time.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvodtv {

enum ProcessSlot {
  SLOT_SCAN = 0,
  SLOT_STREAM = 1,
  SLOT_RECORD = 2,
  SLOT_UPDATE = 3,
  SLOT_TUNE = 4,
  SLOT_LIVEHTTPSTREAM = 5,
  SLOT_PROBE = 6,
  SLOT_COUNT = 10,  // slots 7 to 9 exist but are never used
};

enum ActivityState {
  STATE_IDLE = 1,  // only ever the whole value
  STATE_RECORDING = 2,
  STATE_STREAMING = 4,
  STATE_UPDATING = 8,
  STATE_SCANNING = 16,
};

enum SwitchKind { SWITCH_NONE = 0, SWITCH_KEEP_TUNER = 1, SWITCH_RETUNE = 2 };

struct DaemonState {
  std::atomic<int32_t> process_table[SLOT_COUNT];
  std::atomic<int32_t> stopping_pid;
  std::atomic<int32_t> tuned_channel_id;
  std::atomic<int32_t> tuned_frequency;
  // The channel the stream players play (0: none).  The tuner may serve
  // further channels of its multiplex beside the one it was started for, so
  // the tuned channel no longer says what streams.
  std::atomic<int32_t> streamed_channel_id;
  std::atomic<int32_t> streamed_frequency;
  // The channel a broadcast_start names for itself (0: the stream settings'
  // channel).  Set by the HTTP thread only for the length of its command
  // exchange, during which the main loop reads it.
  std::atomic<int32_t> requested_channel_id;
  std::atomic<int32_t> requested_frequency;
  // A channel switch of the stream is in progress (SWITCH_*): between the
  // old stream's stop and the new one's start the tuner stays, so a channel
  // of its multiplex is served without a re-tune; or, for another
  // multiplex, the tuner goes first and takes its player with it, one
  // child's stop instead of two.  Set by the HTTP thread before the stop,
  // cleared by the start.
  std::atomic<int32_t> switching;
  std::atomic<uint32_t> state;
  std::atomic<int32_t> adapter_index;
  std::atomic<int32_t> frontend_index;
  std::atomic<int32_t> dongle_status;
  std::atomic<bool> scan_ready;
  std::atomic<bool> record_ready;
  std::atomic<bool> stream_ready;
  std::atomic<bool> update_ready;
};

// Creates the record with its initial values and one dongle probe of
// adapter 0, frontend 0.  Called once by the entry before the HTTP server
// starts (tests may call it too).
DaemonState* DaemonStateCreate();

// Frees the record (after the HTTP server has stopped).
void DaemonStateFree();

// The process-wide record.  Valid between create and free.
DaemonState& State();

// Puts every field back to its initial value; `dongle_status` becomes
// `dongle`.  For tests and for DaemonStateCreate.
void DaemonStateReset(int dongle);

}  // namespace orvodtv
