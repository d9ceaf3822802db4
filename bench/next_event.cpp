// nextEvent on a realistic worst case: a schedule list of 1,000 entries and
// 50 repeat schedules, every call reloading and scanning both files as the
// main loop does before each sleep.  Target: under 5 ms per call.
//   BM_NextEvent               the list unchanged since the last call (the
//                              main loop's usual case: the parse is reused)
//   BM_NextEventChangedList    the list saved with one entry changed before
//                              every call (another thread wrote a status: only
//                              that entry is parsed again)
//   BM_NextEventRewrittenList  the list saved with its first and last entries
//                              changed before every call (the changed span
//                              is most of the file: a whole parse)
//
//   build/bin/bench_next_event
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <ftw.h>
#include <sys/stat.h>

#include <initializer_list>
#include <string>

#include "daemon/schedule/data.h"
#include "platform/common/clock.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace orvodtv {

namespace {

constexpr time_t kNow = 1718200000;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// A sandbox root with the two schedule files; removed when the run ends.
class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/odtbenchXXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char* dir : {"/var", "/var/log", "/var/packages", "/var/packages/Vidara",
                            "/var/packages/Vidara/etc"})
      mkdir((root_ + dir).c_str(), 0755);
    setenv("ORVODTV_ROOT", root_.c_str(), 1);
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    ClockSet(kNow);

    // Recordings over the coming weeks in no particular order, a few ended
    // or failed ones among them, one guide update.
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < 1000; ++i) {
      Json::Value e(Json::objectValue);
      e["start_time"] = Json::Int64(kNow + 3600 + (i * 7919 % 1000) * 1800);
      e["duration"] = 1500;
      e["command"] = i == 500 ? 6 : 5;
      e["status"] = i % 10 == 0 ? 11 : 4;
      e["service_id"] = 100 + i % 20;
      e["frequency"] = 506000000;
      e["channel"] = "Channel " + std::to_string(i % 20);
      e["uid"] = 1000;
      e["event_id"] = i;
      e["event_name"] = "Programme number " + std::to_string(i);
      e["text_name"] = "A description of the programme that runs a sentence or two long.";
      e["finalprogram"] = false;
      list.append(e);
    }
    list_ = list;
    fileio::WriteFileAtomic(paths::ScheduleFile(), jsonx::Compact(list) + "\n");

    // Weekly and daily repeats whose next occurrence is days away: each call
    // walks them all but creates nothing, so every call costs the same.
    Json::Value repeats(Json::arrayValue);
    for (int i = 0; i < 50; ++i) {
      Json::Value r(Json::objectValue);
      r["title"] = "Series " + std::to_string(i);
      r["start_time"] = Json::Int64(kNow + 2 * 86400 + i * 600);
      r["duration"] = 1800;
      r["description"] = "Weekly series";
      r["id"] = 100 + i % 20;
      r["frequency"] = 506000000;
      r["uid"] = 1000;
      r["channel_name"] = "Channel";
      r["isweekly"] = i % 2 == 0;
      r["start_date"] = "2024-06-14";
      r["weekdaystatus"] = "1,0,1,0,1,0,1";
      r["lastcreatetime"] = 0;
      r["end_date"] = i % 3 == 0 ? "1" : "2024-07-30";
      r["status"] = i % 2 == 0 ? 19 : 20;
      repeats.append(r);
    }
    fileio::WriteFileAtomic(paths::RepeatScheduleFile(), jsonx::Compact(repeats));
  }
  ~Sandbox() { nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

  // Saves the list with the status of the given entries flipped between 4
  // and 8: the same size, other bytes.
  void Touch(std::initializer_list<int> entries = {1}) {
    for (int i : entries) {
      Json::Value& status = list_[i]["status"];
      status = status.asInt() == 4 ? 8 : 4;
    }
    fileio::WriteFileAtomic(paths::ScheduleFile(), jsonx::Compact(list_) + "\n");
  }

 private:
  std::string root_;
  Json::Value list_;
};

void BM_NextEvent(benchmark::State& state) {
  Sandbox sandbox;
  DtvData data;
  Json::Value out;
  for (auto _ : state) {
    bool found = data.nextEvent(out);
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel("1000 entries, 50 repeat schedules");
}
BENCHMARK(BM_NextEvent)->Unit(benchmark::kMillisecond);

void BM_NextEventChangedList(benchmark::State& state) {
  Sandbox sandbox;
  DtvData data;
  Json::Value out;
  for (auto _ : state) {
    state.PauseTiming();
    sandbox.Touch();
    state.ResumeTiming();
    bool found = data.nextEvent(out);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_NextEventChangedList)->Unit(benchmark::kMillisecond);

void BM_NextEventRewrittenList(benchmark::State& state) {
  Sandbox sandbox;
  DtvData data;
  Json::Value out;
  for (auto _ : state) {
    state.PauseTiming();
    sandbox.Touch({1, 998});
    state.ResumeTiming();
    bool found = data.nextEvent(out);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_NextEventRewrittenList)->Unit(benchmark::kMillisecond);

void BM_NextRepeatTime(benchmark::State& state) {
  Sandbox sandbox;
  DtvData data;
  for (auto _ : state) benchmark::DoNotOptimize(data.nextRepeatTime());
}
BENCHMARK(BM_NextRepeatTime)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace orvodtv

BENCHMARK_MAIN();
