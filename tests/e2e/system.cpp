/*
 * Builds a throwaway system for the end-to-end cases and drives it: a root laid out by mkroot, a
 * virtual adapter definition written as JSON, a record share in /dev/shm, and the daemon started
 * on that root. The cases reach the daemon only through Ask, which posts a form and parses the
 * JSON reply; Scan, WaitGuide, ProgrammeFrom and ScheduleEntry build on Ask and poll it against
 * deadlines. The constructor writes the files mkroot and the daemon read, StartDaemon adds a guide
 * update that is already due, and everything built on Ask dereferences daemon_, so it needs
 * StartDaemon first. Free helpers wrap ffprobe, format local dates and test whether a TCP port
 * accepts connections.
 */
#include "tests/e2e/system.h"

#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <sstream>
#include <thread>

#include "platform/common/jsonx.h"

namespace e2e {

namespace {

// Ignores remove's result and returns 0 so the walk goes on past entries it cannot delete; with
// FTW_DEPTH a directory's contents come before the directory itself, so the directory is empty
// when its turn comes.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// The adapter of a case: one multiplex with an H.264 service of short
// programmes (recordings finish within the case) and an MPEG-2 service.
std::string Definition(const SystemOptions& o) {
  Json::Value d(Json::objectValue);
  d["name"] = "End-to-end adapter";
  d["cache_dir"] = E2E_STREAM_CACHE;
  d["scan_ms_per_frequency"] = 250;
  d["guide_ms_per_multiplex"] = 1200;
  Json::Value& stream = d["stream"];
  stream["seconds"] = 10;
  stream["width"] = 640;
  stream["height"] = 360;
  stream["fps"] = 25;
  // Each programme's kind goes out in the EIT's content descriptor
  // (level_1 << 4 | level_2).
  auto programme = [](const char* title, const char* description, int duration, int kind) {
    Json::Value p(Json::objectValue);
    p["title"] = title;
    p["description"] = description;
    p["duration"] = duration;
    p["content"].append(kind);
    return p;
  };
  // Appended in this order, which the story relies on: from local midnight the slots start with
  // "Short News", and "{date}" shows up in the guide as today's %Y-%m-%d.
  d["programmes"].append(programme("Short News", "The news of {date} in brief.", o.programme_seconds,
                                   kKindNewsReport));
  d["programmes"].append(programme("Short Film", "A very short film on {channel}.", o.programme_seconds,
                                   kKindComedy));
  Json::Value mux(Json::objectValue);
  mux["frequency"] = kFrequency;
  Json::Value one(Json::objectValue);
  one["service_id"] = o.h264_sid;
  one["title"] = "E2E One " + std::to_string(o.h264_sid);
  one["provider"] = "E2E";
  one["video"] = "h264";
  one["audio"] = "mp2";
  Json::Value two(Json::objectValue);
  two["service_id"] = o.mpeg2_sid;
  two["title"] = "E2E Two " + std::to_string(o.mpeg2_sid);
  two["provider"] = "E2E";
  two["video"] = "mpeg2";
  two["audio"] = "mp2";
  two["programmes"].append(programme("Long Show", "An hour on {channel}.", 3600, kKindQuiz));
  // The broadcaster's channel numbers, which the list carries (the lineup
  // stories take their order for the media centres' channel order).
  one["number"] = 1;
  two["number"] = 2;
  mux["services"].append(one);
  mux["services"].append(two);
  auto service = [](int sid, const char* name, const char* video) {
    Json::Value s(Json::objectValue);
    s["service_id"] = sid;
    s["title"] = std::string(name) + " " + std::to_string(sid);
    s["provider"] = "E2E";
    s["video"] = video;
    s["audio"] = "mp2";
    return s;
  };
  // Each optional service or multiplex is added only when its sid is positive, so a case that
  // leaves them at zero or below gets one multiplex of two services.
  if (o.extra_sid > 0) mux["services"].append(service(o.extra_sid, "E2E Three", "mpeg2"));
  d["multiplexes"].append(mux);
  if (o.other_mux_sid > 0) {
    Json::Value other(Json::objectValue);
    other["frequency"] = kOtherFrequency;
    other["services"].append(service(o.other_mux_sid, "E2E Far", "h264"));
    d["multiplexes"].append(other);
  }
  if (o.t2_sid > 0) {
    Json::Value t2(Json::objectValue);
    // kT2Frequency and kT2Plp must agree with the CH48 entry the constructor writes into the
    // tuning file for T2 cases.
    t2["frequency"] = kT2Frequency;
    t2["delivery_system"] = "DVB-T2";
    t2["plp"] = kT2Plp;
    Json::Value hd = service(o.t2_sid, "E2E HD", "h264");
    hd["audio"] = "aac";
    t2["services"].append(hd);
    d["multiplexes"].append(t2);
  }
  return jsonx::Compact(d);
}

}  // namespace

System::System(const SystemOptions& opt) : opt_(opt) {
  // The daemon is also started with TZ=UTC, so Date, localtime_r and mktime in the cases compute
  // the same days and midnights the daemon does.
  setenv("TZ", "UTC", 1);
  tzset();
  struct passwd* pw = getpwnam("nobody");
  // -1 when the user "nobody" is missing; the recording story asserts a value of 0 or more before
  // it schedules anything.
  record_uid_ = pw ? static_cast<int>(pw->pw_uid) : -1;

  // The share lies on a mount point of its own (the quota check looks the
  // volume up in the mount table), reachable by the record user.
  char tmpl[] = "/dev/shm/orvodtv-e2e.XXXXXX";
  // On failure mkdtemp returns null, so share_base_ and share_ stay empty and the destructor skips
  // removal; 0755 lets the record user reach the share.
  if (char* d = mkdtemp(tmpl)) {
    share_base_ = d;
    chmod(d, 0755);
    share_ = share_base_ + "/video";
  }

  // Written before mkroot runs, and mkroot's result is kept for the cases to assert status 0.
  root_.write("/etc/orvo/virtual_dvb_t.json", Definition(opt_));
  root_.write("/var/packages/Vidara/etc/record.conf",
              "{\"closestreaming\":\"no\",\"pre_recording\":" + std::to_string(opt_.pre_recording) +
                  ",\"post_recording\":" + std::to_string(opt_.post_recording) + "}");
  mkroot_ = th::Run({th::SourceDir() + "/scripts/mkroot", root_.path()},
                    {{"ORVODTV_BIN", th::BinDir()}, {"RECORD_SHARE_DIR", share_}},
                    milliseconds(120000));
  Note("root laid out (mkroot status " + std::to_string(mkroot_.status) + ")");
  // The tuning file and scan.conf are written only after mkroot succeeded; select_region "E2E-T2"
  // names this file, and CH25 and CH48 carry the frequencies the definition uses.
  if (opt_.t2_sid > 0 && mkroot_.status == 0) {
    // A tuning file as a newer dtv-scan-tables would hold it: the Berlin
    // DVB-T frequency and a DVB-T2 entry naming its PLP.
    root_.write("/var/packages/Vidara/target/etc/orvodvb_t/Germany/E2E-T2",
                "[CH25]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = " + std::to_string(kFrequency) +
                    "\n\tBANDWIDTH_HZ = 8000000\n\tCODE_RATE_HP = 2/3\n\tCODE_RATE_LP = NONE\n"
                    "\tMODULATION = QAM/16\n\tTRANSMISSION_MODE = 8K\n\tGUARD_INTERVAL = 1/8\n"
                    "\tHIERARCHY = NONE\n\tINVERSION = AUTO\n\n"
                    "[CH48]\n\tDELIVERY_SYSTEM = DVBT2\n\tFREQUENCY = " + std::to_string(kT2Frequency) +
                    "\n\tBANDWIDTH_HZ = 8000000\n\tCODE_RATE_HP = AUTO\n\tCODE_RATE_LP = AUTO\n"
                    "\tMODULATION = QAM/AUTO\n\tTRANSMISSION_MODE = AUTO\n\tGUARD_INTERVAL = AUTO\n"
                    "\tHIERARCHY = AUTO\n\tINVERSION = AUTO\n\tSTREAM_ID = " + std::to_string(kT2Plp) + "\n");
    root_.write("/var/packages/Vidara/etc/scan.conf",
                "{\"select_country\":\"Germany\",\"select_region\":\"E2E-T2\",\"include_scrambled\":false}");
  }
}

System::~System() {
  // The daemon is released before the share is removed; setting ORVODTV_KEEP_ROOT keeps the share
  // for inspection, and FTW_PHYS makes the walk leave symbolic links unfollowed.
  daemon_.reset();
  if (!share_base_.empty() && !std::getenv("ORVODTV_KEEP_ROOT"))
    nftw(share_base_.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
}

bool System::StartDaemon() {
  // The guide update normally comes a day after the last one; this one is
  // due now and is offered again every few seconds until the daemon is idle
  // and has a channel list.
  Json::Value update(Json::objectValue);
  // A start time of now makes the entry due at once; the file is overwritten, so this single entry
  // is the whole schedule the daemon starts with.
  update["start_time"] = static_cast<Json::Int64>(time(nullptr));
  update["command"] = 6;
  update["duration"] = 1800;
  update["channel"] = "";
  update["event_id"] = 0;
  update["event_name"] = "";
  update["service_id"] = 0;
  update["status"] = 5;
  update["text_name"] = " ";
  Json::Value list(Json::arrayValue);
  list.append(update);
  root_.write("/var/packages/Vidara/etc/dtv_schedule.json", jsonx::Compact(list));

  daemon_.reset(new th::Daemon(root_, {{"TZ", "UTC"}}));
  const bool started = daemon_->start();
  Note(started ? "daemon started" : "daemon did not start");
  return started;
}

// Returns a null value when the daemon did not answer or the body does not parse, so callers'
// IntAt and BoolAt find no keys and their waits keep polling.
Json::Value System::Ask(const std::string& form) const {
  const auto asked = std::chrono::steady_clock::now();
  th::HttpReply r = daemon_->post(form);
  // A reply this late is a daemon that blocked: worth a line of its own.
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - asked);
  if (took >= milliseconds(2000))
    Note(form + (r.answered ? " answered after " : " unanswered after ") + std::to_string(took.count()) + " ms");
  Json::Value v;
  if (r.answered) jsonx::Parse(r.body, v);
  return v;
}

// *last always holds the latest reply, the failed start's reply or the last query, so the caller
// can print it when this returns false.
bool System::Scan(Json::Value* last) {
  Json::Value started = Ask("action=scan_start");
  if (!jsonx::BoolAt(started, "success")) {
    *last = started;
    return false;
  }
  // As the page does: 100 is told only once the daemon has collected the
  // scanner and settled the new list, so what follows finds it.
  const bool done = th::WaitFor(
      [&] {
        *last = Ask("action=scan_query");
        return jsonx::IntAt(*last, "progress") == 100;
      },
      milliseconds(60000));
  Note(done ? "scan done" : "scan not done in time");
  return done;
}

// Checks the guide of the day that holds `earliest` and then the next day's, since a programme
// after 23:59 may start only the next day; a day whose guide does not come within 5 s is skipped.
// It returns the first listed programme starting at or after `earliest`, or a null value when
// neither day has one.
Json::Value System::ProgrammeFrom(int sid, time_t earliest, int frequency) {
  for (time_t day : {earliest, earliest + 86400}) {
    Json::Value guide;
    if (!WaitGuide(sid, Date(day), milliseconds(5000), &guide, frequency)) continue;
    const Json::Value& data = jsonx::Get(guide, "data");
    for (Json::ArrayIndex i = 0; i < jsonx::Size(data); ++i) {
      const Json::Value& p = jsonx::At(data, i);
      const int64_t start = jsonx::Int64At(p, "start_time");
      if (start < earliest) continue;
      // A programme far from `earliest` means a hole in the guide, and the
      // case will wait for it: said, so a timeout tells why.
      if (start - earliest > 600)
        Note("the first programme from " + std::to_string(earliest) + " starts " +
             std::to_string(start - earliest) + " s later");
      return p;
    }
  }
  return Json::Value();
}

// Matches on start_time alone and returns the first such entry, or a null value when none matches,
// whose status then reads as missing.
Json::Value System::ScheduleEntry(int64_t start) const {
  const Json::Value list = jsonx::Get(Ask("action=schedule_list"), "list");
  for (Json::ArrayIndex i = 0; i < jsonx::Size(list); ++i)
    if (jsonx::Int64At(jsonx::At(list, i), "start_time") == start) return jsonx::At(list, i);
  return Json::Value();
}

bool System::WaitGuide(int sid, const std::string& date, milliseconds timeout, Json::Value* reply,
                       int frequency) {
  // Channels are named "sid@frequency", the same form the story builds with ChannelId.
  std::string form = "action=get_guide&service_id=" + std::to_string(sid) + "@" +
                     std::to_string(frequency) + "&date=" + date;
  const bool got = th::WaitFor(
      [&] {
        *reply = Ask(form);
        return jsonx::BoolAt(*reply, "success");
      },
      timeout);
  Note((got ? "guide of " : "no guide of ") + date + " for " + std::to_string(sid));
  return got;
}

// Read, modify, write: the other settings in stream.conf are kept, and only the channel and
// frequency change.
void System::SelectStreamChannel(int sid, int frequency) {
  Json::Value settings;
  jsonx::Parse(root_.read("/var/packages/Vidara/etc/stream.conf"), settings);
  jsonx::Member(settings, "channel_id") = sid;
  jsonx::Member(settings, "frequency") = frequency;
  root_.write("/var/packages/Vidara/etc/stream.conf", jsonx::Compact(settings));
}

std::string System::LogTail(size_t lines) const {
  std::istringstream in(root_.read("/var/log/orvodtv.log"));
  std::deque<std::string> tail;
  std::string line;
  while (std::getline(in, line)) {
    tail.push_back(line);
    if (tail.size() > lines) tail.pop_front();
  }
  std::string out = "--- end of the daemon's log ---\n";
  for (const auto& l : tail) out += l + "\n";
  return out;
}

// Prints seconds and tenths since began_, for example 12345 ms as "+12.3 s"; the flush puts each
// note in order with the test's own output.
void System::Note(const std::string& what) const {
  const auto ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began_).count();
  printf("[e2e +%lld.%01lld s] %s\n", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000 / 100),
         what.c_str());
  fflush(stdout);
}

// YYYYMMDD in local time, which is UTC here after the constructor set TZ; this is the date form
// get_guide takes.
std::string Date(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

Json::Value Probe(const std::string& url, milliseconds timeout) {
  // ffprobe's -rw_timeout is in microseconds, so 15000000 is 15 s for a network read; empty or
  // unparsable output leaves a null value.
  th::RunResult r = th::Run({"/usr/bin/ffprobe", "-v", "error", "-rw_timeout", "15000000",
                             "-show_entries",
                             "stream=codec_type,codec_name,width,height:format=duration", "-of",
                             "json", url},
                            {}, timeout);
  Json::Value v;
  jsonx::Parse(r.out, v);
  return v;
}

// Maps each program number to its streams' codec names in stream order; a program number that
// appears twice adds to the same vector.
std::map<int, std::vector<std::string>> ProbePrograms(const std::string& url,
                                                      milliseconds timeout) {
  th::RunResult r = th::Run({"/usr/bin/ffprobe", "-v", "error", "-rw_timeout", "15000000",
                             "-show_entries", "program=program_num:program_stream=codec_name", "-of",
                             "json", url},
                            {}, timeout);
  Json::Value v;
  jsonx::Parse(r.out, v);
  std::map<int, std::vector<std::string>> out;
  const Json::Value& programs = jsonx::Get(v, "programs");
  for (Json::ArrayIndex i = 0; i < jsonx::Size(programs); ++i) {
    const Json::Value& p = jsonx::At(programs, i);
    std::vector<std::string>& codecs = out[jsonx::IntAt(p, "program_num")];
    const Json::Value& streams = jsonx::Get(p, "streams");
    for (Json::ArrayIndex k = 0; k < jsonx::Size(streams); ++k)
      codecs.push_back(jsonx::StrAt(jsonx::At(streams, k), "codec_name"));
  }
  return out;
}

const Json::Value& StreamOf(const Json::Value& probe, const std::string& kind) {
  const Json::Value& streams = jsonx::Get(probe, "streams");
  for (Json::ArrayIndex i = 0; i < jsonx::Size(streams); ++i)
    if (jsonx::StrAt(jsonx::At(streams, i), "codec_type") == kind) return jsonx::At(streams, i);
  // A static null value, so the reference returned when no stream has that codec_type stays valid
  // after the call.
  static const Json::Value none;
  return none;
}

// True only when a connection to the port succeeds, that is, something is accepting there; the
// socket is closed either way.
bool Listening(int port, const char* address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace e2e
