// log: the daemon's log file, its trimming, and the dongle probe.
//
// Every line is one open-append-close of /var/log/orvodtv.log, so that lines
// of the two threads never interleave inside a line.  Two forms exist:
//   LogLine:  "<%x %X> [<unit>:<line>]: <message>\n"  (every module)
//   LogError: "<%x %X> [<pid>] <message>\n"          (socket errors of the loop)
// A message's control characters are written as \xNN, so that one call is
// one line whatever text it quotes.  A line that cannot be written is
// dropped silently.
//
// Modules log through the LOG macro with their own unit name:
//   #define LOG_UNIT "schedule"
//   LOG("next_repeat_time:%d", t);
#pragma once

#include <string>

#include "platform/common/vocabulary.h"

namespace orvodtv {

void LogLine(const char* unit, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void LogError(const char* message, int enabled);

#define LOG(...) LogLine(LOG_UNIT, __LINE__, __VA_ARGS__)

// Cuts `path` down to its newest limit/2 lines once it holds `limit` - 1 or
// more complete lines.  0 when it was cut, -1 otherwise (also when no cut was
// needed).  Main thread only.  O(size of the file).
int TrimLog(const std::string& path, int limit);

// Dongle status codes: they are the reply codes a request gets for them.
enum {
  DONGLE_READY = reply::kOk,
  DONGLE_BUSY = reply::kTunerBusy,
  DONGLE_NOT_FOUND = reply::kDongleNotFound,
};

// Opens /dev/dvb/adapterA/frontendF for reading and writing and closes it
// again: 0 when that worked, 506 when the device is busy, 507 when there is
// no such device (also a missing node: the usual case with no tuner plugged
// in), otherwise the system error number.
int ProbeDongle(int adapter, int frontend);

}  // namespace orvodtv
