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
// ({"lock_ms", "scan_tables_ms", "guide_seconds_per_multiplex", ...}).
struct ReceiverSettings {
  int lock_ms = 2000;
  int lock_t2_ms = 4000;  // "lock_t2_ms"
  int scan_tables_ms = 5000;
  int guide_seconds_per_multiplex = 60;
  // "guide_eit_other": false tunes every multiplex for its own guide, for
  // a network whose other tables cannot be trusted.
  bool guide_eit_other = true;
  // "scan_network_frequencies": false scans the tuning file's frequencies
  // only, not the multiplexes the NIT announces beyond them.
  bool scan_network_frequencies = true;
};
ReceiverSettings LoadReceiverSettings();

enum JobStatus { kJobDone = 0, kJobFailed = 1, kJobStopped = 2 };

struct ScanJob {
  std::vector<TuneParams> entries;
  std::string list_path;
  ReceiveOptions options;
  // Pay services (free_CA_mode set) are left out unless asked for: they
  // would be listed, and fail, as if they played.
  bool include_scrambled = false;
  // Also tune the multiplexes the network's NIT announces that no entry
  // reaches (a tuning file older than the transmitters), each once.
  bool network_frequencies = true;
  // After each frequency: percent done (0-99), the latest service, services
  // so far, frequencies that failed with a device error so far.
  std::function<void(int percent, const std::string& last, int count, int failed)> progress;
  // One line per frequency for the log ("474000000 Hz DVB-T2: ..."), or null.
  std::function<void(const std::string&)> log;
  // After each frequency received (not one the device refused): whether it
  // locked and the signal's figures there.
  std::function<void(long long frequency, const SignalFigures& figures)> measured;
};

// Scans every entry, then (with `network_frequencies`) each multiplex a
// received NIT announces on a frequency no entry or earlier announcement
// lies within kFrequencyTolerance of, unless its transport stream was
// received already; tuned with the delivery system, bandwidth and PLP the
// NIT gives, the rest left to the demodulator.  A DVB-T2 entry without a
// PLP is listed with the PLP the NIT gives its transport stream.  A frequency whose tuning fails with a device error is
// logged, counted in `*failed` and skipped; the scan fails as a whole only
// when every frequency did.  A service received on several frequencies is
// listed once, with the frequency of the best signal (C/N; the first when
// the tuner does not measure it).  Services of different multiplexes with
// the same name get titles a user can tell apart (their frequency added).
// The list is in logical channel number order, the services without a
// number after them by title.  It is written once, at the end: complete, or with what was found
// when stopped; a scan that found nothing leaves the previous list as it
// was, and so does a failure.
JobStatus RunScan(Frontend& fe, const ScanJob& job, std::string* last, int* count, std::string* err,
                  int* failed = nullptr);

// One channel list line.
std::string ChannelLine(const FoundService& s, const TuneParams& tuned);

constexpr size_t kGuideEventsPerChannel = 4096;

struct GuideJob {
  std::string channel_list;  // the list's text
  std::string guide_dir;
  ReceiveOptions options;
  time_t now = 0;            // events that ended before it are left out
  // Events kept per channel, the nearest in time: a fortnight of
  // five-minute programmes.  A broadcaster may send up to 16 tables of 256
  // sections of events per service, tens of thousands with texts of kB
  // each; held whole they cost tens of MB per channel in the grabber and
  // as much again in every reader of the guide file.
  size_t events_per_channel = kGuideEventsPerChannel;
  std::function<void(const std::string&)> log;  // one line per failed multiplex, or null
  // Keep the EIT other of channels on multiplexes not received yet, and
  // leave a multiplex untuned when every channel of it already has its
  // guide complete from there.  Off: each multiplex is tuned for its own.
  bool use_other = true;
  // Told once per channel whose event texts came compressed (they are left out).
  std::function<void(const std::string&)> note;
};

// The guide language the user chose ("language" of paths::GuideConfFile(),
// ISO 639-2), empty when none is chosen: events keep the first language sent.
std::string LoadGuideLanguage();

// Receives every multiplex of the list and writes "epg.<sid>@<frequency>"
// for each of its channels that has events.  A multiplex without lock, or
// a channel without events, leaves the previous files as they were; one
// whose tuning fails with a device error too, counted in `*failed`: the
// others are still received.  With `use_other`, a multiplex is not tuned
// when the EIT other of those received before gave every one of its
// channels a complete guide (see OtherGuide), and a channel whose own
// multiplex gave nothing gets the complete guide other multiplexes sent.
JobStatus RunGuide(Frontend& fe, const GuideJob& job, int* files, std::string* err,
                   int* failed = nullptr);

// The guide text of an event: the short text, then the extended text when
// it says more (broadcasters often repeat the short text at its start).
std::string EventText(const Event& e);

}  // namespace dvb
