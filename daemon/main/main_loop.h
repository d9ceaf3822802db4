// main_loop: the daemon's single point of control.
//
// Commands from the HTTP thread (over the Unix command socket) and schedule
// events whose time has come both end up here, on the main thread, as a
// DaemonCommand for the state machine, one at a time.  Between them the
// loop sleeps in select() on the socket and the wake-up pipe, with a
// time-out planned from the next event, the next repeat occurrence and the
// pre-recording lead.
#pragma once

#include <cstdint>

#include "daemon/core/commands.h"

namespace orvodtv {

// Runs until SIGTERM has been handled (every child then got SIGINT and the
// socket file is gone), or returns at once when the command socket cannot be
// set up.  Main thread only.
void RunMainLoop();

// How long the loop sleeps, planned from the values of one iteration.
// Returns -1 for "without time-out", else whole seconds (at least 1: a due
// or overdue time never makes the loop spin).  `has_event` false, or a
// recording in progress, means no time-out.  Writes the matching
// "daemon sleep: ..." log line.
int64_t PlanWait(bool recording, bool has_event, int64_t event_start, int64_t next_repeat,
                 int64_t now, int pre_recording);

}  // namespace orvodtv
