// scan: the two long jobs that need the dongle alone - the channel scan and
// the guide update.  Both start only from idle; their end is processed by
// HandleChildExit.
#pragma once

#include <string>

namespace orvodtv {

class DtvData;

// Starts the channel scanner: 0, 505 (not idle), 551 (no usable country or
// region) or 555 (the scanner program could not run).  A scanner that runs
// and fails at once is a started scan whose end says so (scan_query).
int StartScan(DtvData& data);

// The scanner's end (its exit status): a scan that completed or was stopped
// wrote a channel list, so every scheduled recording is dropped; when that
// list differs from the one before the scan, the guide directory is emptied
// and the guide update made due at once.  A failed scan leaves everything
// with the old list.
void FinishScan(int exit_status);

// Starts the guide grabber for the due guide-update event: 0, 505 (not
// idle), 681 (channel list not loaded), 705 (no due guide-update event) or
// 682 (grabber did not start).
int StartGuideUpdate(DtvData& data);

// Country and region of the loaded scan settings; false when either is not
// a string.
bool ReadScanRegion(DtvData& data, std::string& country, std::string& region);

// Removes every recording event from the schedule list and saves it.
void PurgeRecordingEvents();

}  // namespace orvodtv
