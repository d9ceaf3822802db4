// children: the child-program table, stopping children and their exits.
#pragma once

// Processes the end of one child: moves `state` back and cleans up after the
// child of the slot that held `pid`.  Pids in no slot are ignored.
void HandleChildExit(int pid, int exit_status);

// Stops the tuner child ("tune unlock"): 0, or 701 when it would not end.
int ReleaseTuner();
