// commands: the DaemonCommand codes that travel over the command socket and
// sit in the "command" member of schedule entries.  Codes without an
// operation (0, 4, anything above 10, negatives) are answered with 0.
#pragma once

namespace orvodtv {
enum DaemonCommand {
  CMD_SCHEDULE_CHANGED = 1,  // reload the schedule list and re-plan
  CMD_STREAM_START = 2,      // plain HTTP transport stream
  CMD_SCAN_START = 3,
  CMD_RECORD_START = 5,      // fired by a due schedule entry
  CMD_GUIDE_UPDATE = 6,      // fired by a due schedule entry
  CMD_RECORD_STOP = 7,
  CMD_STREAM_STOP = 8,
  CMD_SCAN_STOP = 9,
  CMD_LIVEHTTP_START = 10,   // segmented live HTTP stream
};

// Both ends of the command socket exchange use this size: the request is
// read once into at most this many bytes, the reply is exactly this long
// (decimal text padded with zero bytes).
enum { COMMAND_MESSAGE_SIZE = 32 };

// Decimal code of a request text: a base-10 number at its start, 0 when it
// holds none; values beyond 32 bits saturate (they mean nothing anyway).
int ParseCommandCode(const char* text);

}  // namespace orvodtv
