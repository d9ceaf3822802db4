// get_guide on a realistic guide: one channel's seven days of 1,000
// programmes (titles, descriptions of a few sentences, the grabber's other
// members), a schedule list with a few recordings on the channel, one day
// asked for in the middle of the week.  Measured against jsoncpp alone
// parsing the same file text; the handler must stay within 2 times that.
// The reply is written as the dispatcher writes it.
//
//   build/bin/bench_get_guide            (prints both times and the ratio)
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "daemon/api/actions.h"
#include "daemon/core/state.h"
#include "platform/common/clock.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace {

constexpr time_t kNow = 1718193600;  // Wednesday 12 June 2024, 12:00 UTC
constexpr time_t kMidnight = kNow - 12 * 3600;
constexpr int kEvents = 1000;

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
  }
  ~Sandbox() { nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

  const std::string& guideText() const { return guideText_; }

 private:
  std::string root_;
  std::string guideText_;
};

Sandbox* g_sandbox;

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

int main(int argc, char** argv) {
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
  benchmark::Shutdown();
  return 0;
}
