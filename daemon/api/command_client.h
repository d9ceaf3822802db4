// command_client: the HTTP thread's side of the command socket.
#pragma once

// Sends a DaemonCommand code to the main loop and waits for its answer.
// The main loop's result, or -1 when the exchange failed (no main loop
// listening, send or receive error, connection closed without an answer).
// Blocking; HTTP thread only.  Never call it while holding ScheduleLock.

namespace orvodtv {
int sendDaemonCommand(int code);

}  // namespace orvodtv
