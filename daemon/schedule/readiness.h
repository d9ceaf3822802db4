// readiness: the loaders that re-read the data files and set the readiness
// flags of DaemonState, and the dongle refresh.
#pragma once

#include <cstdint>

class DtvData;

// Probes the dongle, stores the result in dongle_status and returns it.
int RefreshDongleStatus();

// Reload one file into `data` and set the readiness flags; each returns
// whether its main file loaded.
bool RefreshScheduleReadiness(DtvData& data);
bool RefreshScanReadiness(DtvData& data);
bool RefreshChannelReadiness(DtvData& data);

// The status action's refresh: sets the flags as the scan, channel and
// schedule loaders do, in that order, with the schedule list's outcome known
// before the channel loader needs it.  Only the outcome of each load is kept
// (loaded or not; for stream.conf whether it names a channel), remembered
// per file identity, so an unchanged file is not read again.  Never use it
// where the loaded content itself is needed.
void RefreshStatusReadiness();

// How many file outcomes RefreshStatusReadiness took from memory instead of
// loading the file; for tests and benchmarks.
uint64_t StatusReadinessReuses();
