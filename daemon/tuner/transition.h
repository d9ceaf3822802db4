// transition: the operation state machine, the single place where a request
// to change what the dongle does is judged and carried out.
#pragma once

namespace orvodtv {
class DtvData;

// Runs `command` (a DaemonCommand code) against the current state.  0 for
// success or nothing to do, otherwise a reply code.  Main thread only.
int RunTransition(DtvData& data, int command);

}  // namespace orvodtv
