// clock: the one place where the system reads "now".
//
// Everything that decides by the clock (the schedule, repeat occurrences, the
// guide day, the recording margins) asks ClockNow().  Tests fix the time with
// ClockSet() or shift it with ClockSetOffset(); the daemon, started by a
// test, takes an offset in seconds from ORVODTV_CLOCK_OFFSET.
#pragma once

#include <cstdint>
#include <ctime>

// Current time in whole seconds since the epoch.
time_t ClockNow();

// Freeze the clock at `t` (tests only).
void ClockSet(time_t t);

// Run the real clock shifted by `seconds` (tests only).
void ClockSetOffset(long seconds);

// Back to the real clock (and the environment's offset, if any).
void ClockReset();

// a + b pinned to the int64 range.  Times and durations read from files or
// requests may be anything; a sum that wrapped would turn a far-future end
// into the distant past.
inline int64_t ClockSum(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
