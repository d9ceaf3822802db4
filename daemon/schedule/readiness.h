// readiness: the loaders that re-read the data files and set the readiness
// flags of DaemonState, and the dongle refresh.
#pragma once

#include <cstdint>

namespace orvodtv {

class DtvData;

// Probes the dongle, stores the result in dongle_status and returns it.
int RefreshDongleStatus();

// As RefreshDongleStatus, but takes the last probe of the same device when
// it is younger than `maxAgeMs` and dongle_status still holds its result, so
// a device pulled out shows at most that long after.  Opening a tuner's
// frontend is not free (the driver may wake the tuner), and a polling front
// end would do it several times a second.  For reports only: an operation
// about to use the dongle probes afresh.
int RefreshDongleStatusWithin(int64_t maxAgeMs);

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

// Whether RefreshStatusReadiness may rest on a watch of the settings
// directory (the default) or must stat each file on every call, as it does
// where inotify is not to be had; forgets every remembered outcome.  For
// tests of both ways.
void StatusReadinessWatch(bool allowed);

}  // namespace orvodtv
