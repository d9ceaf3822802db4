// receive: what scan and the guide grabber do on one multiplex.
//
// Tune, feed the table reader from the frontend, stop as soon as the
// tables wanted are complete (or nothing more can come: a looping capture
// has been played through, the deadline passed, a stop was asked for).
// Both programs keep their files and progress; this module only receives,
// so it runs alike on a stick, the virtual adapter and a capture.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "receiver/dvb/frontend.h"
#include "receiver/dvb/signal.h"
#include "receiver/dvb/tables.h"

namespace dvb {

enum class ReceiveStatus {
  kDone,         // tables read (complete, or what came before the deadline)
  kNoLock,       // no signal by the lock deadline
  kDeviceError,  // the frontend failed
  kStopped,      // the stop callback said so
};

struct ReceiveOptions {
  std::chrono::milliseconds lock_deadline{2000};
  // DVB-T2 demodulators take longer: L1 signalling and the PLP come after
  // the OFDM lock a DVB-T demodulator would already report.
  std::chrono::milliseconds lock_deadline_t2{4000};
  // How long to listen after lock at most.  Scan: PAT, SDT and PMTs come
  // every 2 s at the latest on air; the guide's schedule every 30 s or so.
  std::chrono::milliseconds tables_deadline{5000};
  std::function<bool()> stop;  // polled between reads; null = never
  // Guide: the language of the event texts kept (ISO 639-2), empty: the first sent.
  std::string language;
  // Reports the signal's figures while the tuner is held (null: none).
  SignalReporter* signal = nullptr;
  // Guide: at most this many events per service, the earliest of those
  // ending after `events_after` (see TableReader::SetEventLimit); 0: all.
  size_t events_per_service = 0;
  long long events_after = 0;
};

// One service a scan found: a TV or radio service of the multiplex.
struct FoundService {
  int service_id = 0;
  int ts_id = -1;
  int original_network_id = -1;  // from the SDT actual, -1 when none came
  std::string title;  // UTF-8, fit for a channel list line (no colon, no line break)
  int vpid = 0;       // 0 when no PMT arrived in time
  int apid = 0;
  bool radio = false;
  bool scrambled = false;  // the SDT's free_CA_mode
  int number = 0;          // logical channel number the NIT gives it, 0 = none
};

// Scans the multiplex at `params`: TV and radio services in SDT order,
// titled by their SDT names, numbered by the NIT when it arrives within the
// tables deadline.  A service whose SDT entry gives no name is
// titled "Service <id>"; without any SDT the PAT's programs with video or
// audio are listed that way.  `network` (when given) gets the NIT actual as
// received, empty when none came.
ReceiveStatus ScanMultiplex(Frontend& fe, const TuneParams& params, const ReceiveOptions& opt,
                            std::vector<FoundService>* out, std::string* err,
                            NetworkInfo* network = nullptr);

// The services of a scanned multiplex, from a reader fed by hand (tests).
std::vector<FoundService> ServicesOf(const TableReader& r);

// The guide of other multiplexes that one multiplex's EIT "other" carries.
struct OtherGuide {
  // In: the channel list's services still wanted, by the list frequency of
  // their multiplex.
  std::map<long long, std::set<int>> wanted;
  // Out: each wanted service whose other tables arrived complete (present/
  // following and every schedule table up to last_table_id, each section
  // of each segment), keyed (list frequency, service id), events in start
  // order.
  std::map<std::pair<long long, int>, std::vector<Event>> complete;
  // Out: the wanted services whose other tables held a compressed text
  // (left out), keyed (list frequency, service id).
  std::set<std::pair<long long, int>> compressed;
};

// The list frequency of `wanted` that a frequency announced by the NIT
// names: the nearest within kFrequencyTolerance (tuning tables and
// broadcasters may round a centre frequency differently), else 0.
constexpr long long kFrequencyTolerance = 1000000;
long long ListFrequency(const std::map<long long, std::set<int>>& wanted, long long announced);

// Collects the EIT actual of `services` (present/following and schedule)
// until the tables the SDT announces for those of them on this multiplex
// are complete, a looping capture has been played through with every table
// complete, or the deadline.  `out` gets
// each service's events in start order (services without any are absent),
// `utc` the broadcast's own time when a TDT/TOT came (-1 otherwise),
// `compressed` (when given) the services whose texts came compressed.
//
// With `other`, the EIT other of its wanted services is kept too: their
// multiplex is found through the NIT (transport stream -> the frequencies
// its delivery descriptors and frequency list announce).  Once the actual tables are complete, listening
// goes on while other tables of wanted services have been seen, until
// those are complete and each other carousel (present/following, and
// schedule when one was seen) has come round once.
ReceiveStatus CollectGuide(Frontend& fe, const TuneParams& params, const std::set<int>& services,
                           const ReceiveOptions& opt, std::map<int, std::vector<Event>>* out,
                           long long* utc, std::string* err, OtherGuide* other = nullptr,
                           std::set<int>* compressed = nullptr);

// A service name made fit for a channel list line: colons and control
// characters become spaces, blanks are trimmed, at most `max_bytes` bytes
// cut on a character boundary.
std::string ChannelTitle(const std::string& name, size_t max_bytes = 96);

}  // namespace dvb
