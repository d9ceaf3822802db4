// children: the child-program table - stopping children and processing
// their ends.
//
// Every real job on the dongle is an outside program (scanner, tuner,
// players, guide grabber) or a forked probe; their pids live in the slots of
// DaemonState::process_table.  A start operation (stream.cpp, record.cpp,
// scan.cpp) stores a pid right after StartProgram returned it; only the
// child-exit handler (HandleChildExit in child_exits.h, registered by the
// state machine) puts a slot back to 0, and with it moves `state` back.
// Everything here runs on the main thread.
#pragma once

// Stops the child of `slot` with SIGINT and waits until its end has been
// processed: polls once a second (one "Stopping binaray" line per poll) for
// at most 15 seconds, then pauses one more second.  0 when the slot is empty
// afterwards; 701 when it was empty to begin with, the slot number is out of
// range, or the child still holds its slot.  Costs 2 seconds for a child that
// ends at once, about 16 for one that ignores SIGINT.

namespace orvodtv {
int StopChild(int slot);

// Stops the plain and the segmented stream child (those that run).  0, or
// the result of the last stop made.
int StopStreams();

// StopChild and StopStreams for a channel switch, where a viewer waits for
// the new channel: the child's end is processed the moment it comes,
// without the fixed pauses (one "Stopping binaray" line a second while it
// does not, the same 16 seconds at most).  Same results.
int StopChildPromptly(int slot);
int StopStreamsPromptly();

// Receives each ended child: its pid and exit code (0 to 255; a child
// killed by a signal is reported as 128 + the signal number, like a shell
// would).
using ChildExitHandler = void (*)(int pid, int exit_status);

// The handler ReapChildren reports to; null (the start) drops the reports.
void SetChildExitHandler(ChildExitHandler handler);

// Collects every ended child without blocking and reports each to the
// registered handler.
void ReapChildren();

// Sleeps a whole `seconds`, resuming after signals (the daemon's SIGCHLD
// handler interrupts sleeps), so the pauses keep their specified spacing.
void PauseSeconds(int seconds);

}  // namespace orvodtv
