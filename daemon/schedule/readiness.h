// readiness: the loaders that re-read the data files and set the readiness
// flags of DaemonState, and the dongle refresh.
#pragma once

class DtvData;

// Probes the dongle, stores the result in dongle_status and returns it.
int RefreshDongleStatus();

// Reload one file into `data` and set the readiness flags; each returns
// whether its main file loaded.
bool RefreshScheduleReadiness(DtvData& data);
bool RefreshScanReadiness(DtvData& data);
bool RefreshChannelReadiness(DtvData& data);
