// jobs: the channel scan and the guide update over any frontend.
//
// What the scan and orvodvbepg programs do once they have a frontend:
// walk the multiplexes, receive, and write the channel list or the guide
// files, each replaced whole by rename so a reader never sees half a file
// and a failed write never costs the previous one.  The programs add the
// argument vectors, the progress file and the exit statuses.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "receiver/dvb/frontend.h"
#include "receiver/dvb/receive.h"

namespace dvb {

// Deadlines of a receiver, from paths::DvbReceiverFile() when present
// ({"lock_ms", "scan_tables_ms", "guide_seconds_per_multiplex"}).
struct ReceiverSettings {
  int lock_ms = 2000;
  int scan_tables_ms = 5000;
  int guide_seconds_per_multiplex = 60;
};
ReceiverSettings LoadReceiverSettings();

enum JobStatus { kJobDone = 0, kJobFailed = 1, kJobStopped = 2 };

struct ScanJob {
  std::vector<TuneParams> entries;
  std::string list_path;
  ReceiveOptions options;
  // After each frequency: percent done (0-99), the latest service, services so far.
  std::function<void(int percent, const std::string& last, int count)> progress;
};

// Scans every entry.  The list is written once, at the end: complete, or
// with what was found when stopped; a scan that found nothing leaves the
// previous list as it was, and so does a failure.
JobStatus RunScan(Frontend& fe, const ScanJob& job, std::string* last, int* count, std::string* err);

// One channel list line.
std::string ChannelLine(const FoundService& s, const TuneParams& tuned);

struct GuideJob {
  std::string channel_list;  // the list's text
  std::string guide_dir;
  ReceiveOptions options;
  time_t now = 0;            // events that ended before it are left out
};

// Receives every multiplex of the list and writes "epg.<sid>@<frequency>"
// for each of its channels that has events.  A multiplex without lock, or
// a channel without events, leaves the previous files as they were.
JobStatus RunGuide(Frontend& fe, const GuideJob& job, int* files, std::string* err);

// The guide text of an event: the short text, then the extended text when
// it says more (broadcasters often repeat the short text at its start).
std::string EventText(const Event& e);

}  // namespace dvb
