// A whole system for the end-to-end cases: a temporary root laid out by
// scripts/mkroot with a virtual DVB-T adapter of the case's own, a share for
// the recordings under /dev/shm, and the real daemon started in it.  Every
// wait has a deadline; helpers return what they saw so a case can print it.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace e2e {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The frequency of the test multiplex (a Berlin channel, so the scan of
// Germany/Berlin finds it).
constexpr int kFrequency = 506000000;
// A second Berlin frequency, for a multiplex of its own.
constexpr int kOtherFrequency = 522000000;
// A DVB-T2 multiplex (channel 48) on physical layer pipe 1: no Berlin
// table lists it, so a system with it scans a table of its own that does.
constexpr int kT2Frequency = 690000000;
constexpr int kT2Plp = 1;

// The kinds of programme the adapter's guide sends (content descriptor
// bytes): "Short News" a news report, "Short Film" a comedy, "Long Show" a
// quiz.
constexpr int kKindNewsReport = 0x21;
constexpr int kKindComedy = 0x14;
constexpr int kKindQuiz = 0x31;

struct SystemOptions {
  // Service ids double as ports on 127.0.0.126: cases that run at the same
  // time use ids of their own.
  int h264_sid = 0;      // programmes of `programme_seconds`
  int mpeg2_sid = 0;     // an hour-long programme pattern
  // Optional (0: none): a third service of the multiplex (MPEG-2, short
  // programmes), and an H.264 service on a multiplex of its own at
  // kOtherFrequency.
  int extra_sid = 0;
  int other_mux_sid = 0;
  // Optional (0: none): an H.264/AAC service on the DVB-T2 multiplex at
  // kT2Frequency; the scan then uses the region "Germany/E2E-T2", Berlin's
  // first frequency and that multiplex.
  int t2_sid = 0;
  // The guide's schedule gives three hours eight sections of at most
  // 4,096 bytes; 20-second programmes (540 in three hours) overflowed them,
  // so the last 17 minutes of every three hours were missing from the guide
  // and a case that ran then waited for the first programme after the hole.
  // Thirty seconds fit (360 programmes, some 45 a section).
  int programme_seconds = 30;
  int pre_recording = 3;
  int post_recording = 3;
};

class System {
 public:
  explicit System(const SystemOptions& opt);
  ~System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // mkroot's exit status and output: 0 when the root was laid out.
  const th::RunResult& mkroot() const { return mkroot_; }
  const th::TempRoot& root() const { return root_; }
  const SystemOptions& options() const { return opt_; }
  // Machine path of the share "video" (outside the root).
  const std::string& share() const { return share_; }
  int record_uid() const { return record_uid_; }

  // Starts the daemon with a guide update already due: it runs as soon as
  // the daemon is idle with a channel list, that is right after the scan.
  bool StartDaemon();
  th::Daemon& daemon() { return *daemon_; }

  // One action; the reply parsed (null when there was none or it was not JSON).
  Json::Value Ask(const std::string& form) const;

  // scan_start, then scan_query until "progress" reaches 100.  The last
  // reply is left in `last`.
  bool Scan(Json::Value* last);
  // get_guide of `date` (YYYYMMDD) for `sid`, polled until it succeeds.
  bool WaitGuide(int sid, const std::string& date, milliseconds timeout, Json::Value* reply,
                 int frequency = kFrequency);

  // The first programme of `sid` that starts at `earliest` or later, looking
  // at today and tomorrow (a case run just before midnight); null if none.
  Json::Value ProgrammeFrom(int sid, time_t earliest, int frequency = kFrequency);
  // The schedule entry of a start time as schedule_list shows it.
  Json::Value ScheduleEntry(int64_t start) const;

  // Selects the channel that streams (what the media application writes
  // into the stream settings).
  void SelectStreamChannel(int sid, int frequency = kFrequency);

  // Tail of the daemon's log for failure messages.
  std::string LogTail(size_t lines = 40) const;

  // A line on standard output with the seconds since the case began.  When
  // the test runner's own timeout kills a case, its output so far is all
  // that is told: these lines say which step the time went to.
  void Note(const std::string& what) const;

 private:
  SystemOptions opt_;
  std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  th::TempRoot root_;
  std::string share_base_;  // the /dev/shm directory holding the share
  std::string share_;
  int record_uid_ = -1;
  th::RunResult mkroot_;
  std::unique_ptr<th::Daemon> daemon_;
};

// Local date of `t` as YYYYMMDD.
std::string Date(time_t t);

// ffprobe's streams and format of `url` as JSON (null when it found nothing
// within `timeout`).
Json::Value Probe(const std::string& url, milliseconds timeout = milliseconds(30000));
// The programme numbers (service ids) ffprobe finds in `url`, sorted, and
// the codec names of each programme's streams ("h264", "mp2", ...).
std::map<int, std::vector<std::string>> ProbePrograms(const std::string& url,
                                                      milliseconds timeout = milliseconds(30000));
// The first stream of `kind` ("video", "audio") in a probe, or null.
const Json::Value& StreamOf(const Json::Value& probe, const std::string& kind);

// Whether something accepts connections on address:port.
bool Listening(int port, const char* address = "127.0.0.1");

}  // namespace e2e
