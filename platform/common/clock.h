// clock: the one place where the system reads "now".
//
// Everything that decides by the clock (the schedule, repeat occurrences, the
// guide day, the recording margins) asks ClockNow().  Tests fix the time with
// ClockSet() or shift it with ClockSetOffset(); the daemon, started by a
// test, takes an offset in seconds from ORVODTV_CLOCK_OFFSET.
#pragma once

#include <ctime>

// Current time in whole seconds since the epoch.
time_t ClockNow();

// Freeze the clock at `t` (tests only).
void ClockSet(time_t t);

// Run the real clock shifted by `seconds` (tests only).
void ClockSetOffset(long seconds);

// Back to the real clock (and the environment's offset, if any).
void ClockReset();
