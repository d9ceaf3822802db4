// signals: SIGTERM and SIGCHLD handling for the main thread.
//
// The handlers only set a flag and write one byte into a non-blocking,
// close-on-exec pipe whose read end the main loop watches; ended children are
// collected on the main thread by the child table (ReapChildren).
#pragma once

#include <atomic>

namespace orvodtv {

// Set when SIGTERM arrived; read by the main loop at the top of every iteration.
extern std::atomic<bool> terminate_requested;

// Creates the wake-up pipe.  0 on success, -1 on failure.
int WakePipeCreate();

// Read end of the wake-up pipe (-1 before WakePipeCreate).
int WakePipeReadFd();

// Empties the wake-up pipe without blocking.
void WakePipeDrain();

// Installs the SIGTERM and SIGCHLD handlers.  0 on success; on failure -1
// with `failed_signal` set to the signal whose handler could not be installed.
int InstallSignalHandlers(int* failed_signal);

// Blocks (true) or unblocks (false) SIGTERM and SIGCHLD in the calling thread.
void BlockDaemonSignals(bool block);

}  // namespace orvodtv
