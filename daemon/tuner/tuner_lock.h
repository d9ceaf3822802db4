// tuner_lock: the tuner lock - taking the dongle for a channel, confirming
// that the tuner serves it, and releasing it.
//
// Streams and recordings share one tuner child (SLOT_TUNE), which serves one
// channel on 127.0.0.126:<service id>; whoever needs the dongle goes
// through LockTuner, and whoever leaves it idle calls ReleaseTuner.  Both
// run on the main thread.
#pragma once

#include <functional>
#include <string>

namespace orvodtv {
class DtvData;

// Makes sure the tuner child serves channel (service_id, frequency); a
// frequency of 0 matches the channel on any frequency.  Reuses a tuner that
// already serves it, or has it serve the channel beside the others when it
// is of the tuned multiplex (nothing that runs is stopped or re-tuned);
// takes the tuner from a channel of another multiplex only with `force`
// (stopping the recording, both streams and the tuner).  A newly started
// tuner is confirmed through the socket listing (up to 10 one-second checks);
// its channel is to be probed (StartTunerProbe).  0, 622 (no such
// channel), 506 (busy with another channel), 708 (tuner did not start) or
// -1 (not confirmed; the tuner is stopped again).  Main thread; may block
// for many seconds.
// `while_tuning`, when given, runs once a new tuner program runs and before
// it is waited for, so that a consumer can start up meanwhile; it is not
// called when no tuner is started.
int LockTuner(DtvData& data, int service_id, int frequency, bool force,
              const std::function<void()>& while_tuning = nullptr);

// How long LockTuner gives a new tuner to serve, in milliseconds: a
// consumer started while it tunes waits for it that long.
long TunerConfirmMs();

// The environment entry (NAME=value) that tells a consumer started while
// the tuner tunes how long to wait for the tuner's socket: as long as the
// tuner is given, and a second to spare.
std::string TunerWaitEnv();

// Forks the video probe of the channel the last LockTuner started or added,
// if that is still to be done.  The caller starts its consumer first: the
// probe and the consumer's start-up both want the processor, and a viewer
// waits only for the consumer.
void StartTunerProbe();

// Notes that the consumer in `slot` (a stream or the recording) plays
// `service_id` from the tuner, until that slot's child ends.
void NoteTunerUser(int slot, int service_id);

// Has the tuner stop serving each channel it serves beside the one it was
// started for that no running consumer plays any more: its port closes and
// its PIDs leave the demultiplexer.  The channel the tuner was started for
// stays until the tuner ends.  Main thread; does not wait.
void DropUnusedServices();

// Logs "tune unlock" and stops the tuner child.
int ReleaseTuner();

}  // namespace orvodtv
