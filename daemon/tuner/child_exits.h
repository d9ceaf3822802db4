// child_exits: what the end of each kind of child means for the state
// machine - `state` moved back, the slot emptied, the scan or the
// recording settled.
//
// The child table (children.h) only collects ends; it reports them to the
// handler registered here, so that the table stays below recording and
// scanning.  Main thread only.
#pragma once

// Processes the end of one child: moves `state` back and cleans up after the
// child of the slot that held `pid`.  Pids in no slot are ignored.
// `exit_status` is the exit code, or 128 + signal for a child killed by one.

namespace orvodtv {
void HandleChildExit(int pid, int exit_status);

// Makes ReapChildren (and so every stop's wait) report to HandleChildExit.
// The daemon registers it once before its main loop starts.
void RegisterChildExitHandler();

}  // namespace orvodtv
