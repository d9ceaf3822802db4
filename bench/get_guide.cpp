// get_guide on a realistic guide: one channel's seven days of 1,000
// programmes (titles, descriptions of a few sentences, the grabber's other
// members), a schedule list with a few recordings on the channel, one day
// asked for in the middle of the week.  Measured against jsoncpp alone
// parsing the same file text; the handler must stay within 2 times that.
// The reply is written as the dispatcher writes it.
//
// Second, the guide grid's worst channel: one programme every 30 seconds for
// a week (20,160 events, a few MB), one day asked for.  The handler, which
// reads the day from its index of the file, runs in alternating rounds with
// the former handler that parsed the whole file per request (kept below as
// the reference); the medians and their ratio are printed, and both replies
// must be the same text.
//
//   build/bin/bench_get_guide            (prints both times and the ratios)
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "daemon/api/action_common.h"
#include "daemon/api/actions.h"
#include "daemon/api/guide_index.h"
#include "daemon/core/memory.h"
#include "daemon/core/state.h"
#include "daemon/schedule/data.h"
#include "daemon/schedule/guide_path.h"
#include "daemon/schedule/schedule_lock.h"
#include "platform/common/clock.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace orvodtv {

namespace {

constexpr time_t kNow = 1718193600;  // Wednesday 12 June 2024, 12:00 UTC
constexpr time_t kMidnight = kNow - 12 * 3600;
constexpr int kEvents = 1000;
constexpr int kShortEvents = 7 * 86400 / 30;
const char* const kShortChannel = "4172@514000000";

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

std::string Sentence(int seed, size_t length) {
  static const char* words[] = {"the", "news", "weather", "report", "with", "live", "coverage",
                                "from", "studio", "guests", "discuss", "this", "week's", "events",
                                "documentary", "series", "episode", "season", "final", "drama"};
  std::string s;
  unsigned x = static_cast<unsigned>(seed) * 2654435761u;
  while (s.size() < length) {
    x = x * 1103515245u + 12345u;
    if (!s.empty()) s += ' ';
    s += words[(x >> 16) % 20];
  }
  s[0] = static_cast<char>(std::toupper(s[0]));
  return s + ".";
}

class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/apibench.XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("ORVODTV_ROOT", root_.c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    ClockSet(kNow);
    DaemonStateReset(0);
    for (const char* dir : {"/var", "/var/log", "/var/packages", "/var/packages/Vidara",
                            "/var/packages/Vidara/etc", "/var/packages/Vidara/etc/EPG"})
      mkdir((root_ + dir).c_str(), 0755);

    // 1,000 programmes over seven days from yesterday on: about ten
    // minutes to two hours each.
    Json::Value guide;
    guide["unique_id"] = "4171@506000000";
    Json::Value& events = guide["eventdata"];
    int64_t t = kMidnight - 86400;
    const int64_t span = 7 * 86400;
    for (int i = 0; i < kEvents; ++i) {
      int64_t duration = span / kEvents / 60 * 60 + ((i * 37) % 7 - 3) * 300;
      Json::Value e;
      e["start_time"] = Json::Int64(t);
      e["duration"] = Json::Int64(duration);
      e["event_id"] = 10000 + i;
      e["event_name"] = Sentence(i, 24);
      e["text_name"] = Sentence(i + 7, 220);
      e["finalprogram"] = i % 11 == 0;
      e["content_nibble"] = (i * 13) % 16;
      e["parental_rating"] = 0;
      events.append(e);
      t += duration;
    }
    guideText_ = jsonx::Compact(guide);
    fileio::WriteFileAtomic(paths::GuideDir() + "/epg.4171@506000000", guideText_, 0644, true);

    Json::Value schedule(Json::arrayValue);
    for (int i = 0; i < 8; ++i) {
      Json::Value r = events[Json::ArrayIndex(290 + i * 20)];
      r["command"] = 5;
      r["status"] = 4;
      r["service_id"] = 4171;
      r["frequency"] = 506000000;
      r["channel"] = "News 24";
      r["uid"] = 1026;
      schedule.append(r);
    }
    fileio::WriteFileAtomic(paths::ScheduleFile(), jsonx::Compact(schedule), 0644, true);

    // The 30-second channel: a week of short programmes from yesterday on.
    Json::Value shorts;
    shorts["unique_id"] = kShortChannel;
    Json::Value& shortEvents = shorts["eventdata"];
    for (int i = 0; i < kShortEvents; ++i) {
      Json::Value e;
      e["start_time"] = Json::Int64(kMidnight - 86400 + i * 30);
      e["duration"] = 30;
      e["event_id"] = i;
      e["event_name"] = "Orvo Shorts " + std::to_string(i);
      e["text_name"] = Sentence(i, 60);
      e["finalprogram"] = false;
      e["content_nibble"] = 3;
      e["parental_rating"] = 0;
      shortEvents.append(e);
    }
    fileio::WriteFileAtomic(paths::GuideDir() + "/epg." + kShortChannel, jsonx::Compact(shorts),
                            0644, true);
    // The files stay as they are for the whole run: their index may be kept
    // at once rather than after they have stood still for a while.
    GuideIndexSetSettle(0);
  }
  ~Sandbox() { nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

  const std::string& guideText() const { return guideText_; }

 private:
  std::string root_;
  std::string guideText_;
};

Sandbox* g_sandbox;

// The former get_guide: the whole guide file parsed on every request.
bool WholeFileGetGuide(Json::Value& reply, const char* service_id, const char* date) {
  MemoryGiveBackOnReturn give_back;
  DaemonState& st = State();
  if (RefusedWhileScanning(reply)) return false;
  int sid = 0, freq = 0;
  if (!ParamUniqueId(service_id, &sid, &freq) || sid == 0) return false;
  int value = std::atoi(date);
  struct tm tm {};
  tm.tm_year = value / 10000 - 1900;
  tm.tm_mon = value / 100 % 100 - 1;
  tm.tm_mday = value % 100;
  tm.tm_isdst = -1;
  const time_t dayStart = mktime(&tm);
  tm = {};
  tm.tm_year = value / 10000 - 1900;
  tm.tm_mon = value / 100 % 100 - 1;
  tm.tm_mday = value % 100 + 1;
  tm.tm_isdst = -1;
  const time_t dayEnd = mktime(&tm);
  DtvData data;
  if (!data.loadGuide(GuideFilePath(sid, freq))) return false;
  const time_t now = ClockNow();
  Json::Value list(Json::arrayValue);
  int64_t last = 0;
  {
    ScheduleLock lock;
    data.loadSchedule(paths::ScheduleFile());
    bool nextAsked = false, nextFound = false;
    Json::Value next;
    const Json::Value& events = jsonx::Get(data.guide, "eventdata");
    for (Json::ArrayIndex i = 0, n = jsonx::Size(events); i < n; ++i) {
      const Json::Value& ev = events[i];
      int64_t s = jsonx::Int64At(ev, "start_time");
      if (s > last) last = s;
      if (s < dayStart || s >= dayEnd) continue;
      int64_t duration = jsonx::Int64At(ev, "duration");
      const int64_t e = ClockSum(s, duration);
      int status = 0;
      if (e < now) {
        status = 1;
      } else if (s <= now && now < e) {
        if ((st.state & STATE_STREAMING) && st.tuned_channel_id == sid &&
            st.tuned_frequency == freq) {
          status = 2;
        } else {
          if (!nextAsked) {
            nextFound = data.nextEvent(next);
            nextAsked = true;
          }
          const Json::Value& nf = jsonx::Get(next, "frequency");
          if (nextFound && jsonx::Int64At(next, "start_time") == s &&
              jsonx::IntAt(next, "service_id") == sid && (!nf.isInt() || nf.asInt() == freq))
            status = jsonx::IntAt(next, "status");
        }
      } else if (data.scheduleLoaded) {
        status = data.eventStatus(s, sid, freq);
      }
      Json::Value item(Json::objectValue);
      item["status"] = status;
      item["duration"] = Json::Int64(duration);
      item["start_time"] = Json::Int64(s);
      item["finalprogram"] = jsonx::Get(ev, "finalprogram");
      item["title"] = jsonx::StrAt(ev, "event_name");
      item["description"] = jsonx::StrAt(ev, "text_name");
      list.append(std::move(item));
    }
  }
  reply["data"] = std::move(list);
  tm = {};
  time_t nowCopy = now;
  localtime_r(&nowCopy, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  reply["remain_days"] = Json::Int64((last - mktime(&tm)) / 86400 + 1);
  return true;
}

using GuideHandler = bool (*)(Json::Value&, const char*, const char*);

// One request of the grid's day on the 30-second channel, reply written as
// the dispatcher writes it; empty when the handler failed.
std::string ShortChannelDay(GuideHandler handler) {
  Json::Value reply;
  if (!handler(reply, kShortChannel, "20240612")) return "";
  reply["success"] = true;
  return jsonx::Compact(reply) + "\n";
}

double MedianUs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Alternating rounds of the former and the present handler on the
// 30-second channel; prints both medians and the ratio.
void CompareShortChannel() {
  using Clock = std::chrono::steady_clock;
  const std::string before = ShortChannelDay(WholeFileGetGuide);
  const std::string after = ShortChannelDay(getGuide);
  if (before.empty() || before != after) {
    std::printf("30-second channel: the two handlers' replies differ (%zu and %zu bytes)\n",
                before.size(), after.size());
    return;
  }
  std::vector<double> whole, indexed;
  for (int round = 0; round < 7; ++round) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(ShortChannelDay(WholeFileGetGuide));
    auto t1 = Clock::now();
    const int kIndexedCalls = 10;
    for (int i = 0; i < kIndexedCalls; ++i) benchmark::DoNotOptimize(ShortChannelDay(getGuide));
    auto t2 = Clock::now();
    whole.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    indexed.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count() / kIndexedCalls);
  }
  const double w = MedianUs(whole), x = MedianUs(indexed);
  std::printf("get_guide one day of %d 30-second programmes (%zu-byte reply), median of 7 "
              "alternating rounds: whole-file parse %.0f us, indexed %.0f us, ratio %.3f\n",
              kShortEvents, after.size(), w, x, w > 0 ? x / w : 0.0);
}

void BM_GetGuideOneDay(benchmark::State& state) {
  size_t items = 0;
  for (auto _ : state) {
    Json::Value reply;
    if (!getGuide(reply, "4171@506000000", "20240614")) {
      state.SkipWithError(jsonx::Compact(reply).c_str());
      break;
    }
    reply["success"] = true;
    std::string text = jsonx::Compact(reply) + "\n";
    benchmark::DoNotOptimize(text.data());
    items = jsonx::Size(reply["data"]);
  }
  state.counters["programmes"] = static_cast<double>(items);
}

void BM_GetGuideShortChannelDay(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = ShortChannelDay(getGuide);
    if (text.empty()) {
      state.SkipWithError("get_guide failed");
      break;
    }
    benchmark::DoNotOptimize(text.data());
  }
}

void BM_JsoncppParse(benchmark::State& state) {
  // jsoncpp at its fastest: one reader built once, comments not collected.
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const std::string& text = g_sandbox->guideText();
  for (auto _ : state) {
    Json::Value v;
    std::string errors;
    reader->parse(text.data(), text.data() + text.size(), &v, &errors);
    benchmark::DoNotOptimize(v);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

BENCHMARK(BM_GetGuideOneDay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsoncppParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetGuideShortChannelDay)->Unit(benchmark::kMicrosecond);

// Keeps the times of each benchmark for the ratio.  CPU time is the fair
// measure on a shared machine: both sides run on one thread and wait for
// nothing (the files are in the page cache).
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      cpu[r.run_name.function_name] = r.GetAdjustedCPUTime();
      real[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> cpu, real;
};

}  // namespace

int Main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Sandbox sandbox;
  g_sandbox = &sandbox;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  double guide = collector.cpu["BM_GetGuideOneDay"], parse = collector.cpu["BM_JsoncppParse"];
  double guideReal = collector.real["BM_GetGuideOneDay"], parseReal = collector.real["BM_JsoncppParse"];
  if (guide > 0 && parse > 0)
    std::printf("get_guide one day / jsoncpp parse of the file: CPU %.0f us / %.0f us = %.2f, "
                "wall %.0f us / %.0f us = %.2f (target <= 2)\n",
                guide, parse, guide / parse, guideReal, parseReal, guideReal / parseReal);
  CompareShortChannel();
  benchmark::Shutdown();
  return 0;
}

}  // namespace orvodtv

int main(int argc, char** argv) { return orvodtv::Main(argc, argv); }
