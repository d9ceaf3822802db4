// scan: the two long jobs that need the dongle alone - the channel scan and
// the guide update.  Both start only from idle; their end is processed by
// HandleChildExit.
#pragma once

#include <string>

class DtvData;

// Starts the channel scanner: 0, 505 (not idle), 551 (no usable country or
// region) or 555 (scanner did not start).  A started scan drops every
// scheduled recording and empties the guide directory.
int StartScan(DtvData& data);

// Starts the guide grabber for the due guide-update event: 0, 505 (not
// idle), 681 (channel list not loaded), 705 (no due guide-update event) or
// 682 (grabber did not start).
int StartGuideUpdate(DtvData& data);

// Country and region of the loaded scan settings; false when either is not
// a string.
bool ReadScanRegion(DtvData& data, std::string& country, std::string& region);

// Removes every recording event from the schedule list and saves it.
void PurgeRecordingEvents();
