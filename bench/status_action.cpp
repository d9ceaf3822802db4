// status_action: the daemon's own work for one "dtv_status" request, without
// the HTTP server around it: the readiness refresh, the dongle probe, the
// reply document and its text.  bench/run-api.sh measures the whole request
// against a bare server; this shows how much of it is ours.
//   BM_StatusAction      the data files unchanged since the last request
//   BM_StatusActionDocument  the same reply built as a document
//   BM_StatusActionRead  the same with every file read and parsed again (the
//                        schedule list holds 1,000 entries)
//
//   build/bin/bench_status_action
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "daemon/api/actions.h"
#include "daemon/core/state.h"
#include "daemon/schedule/data.h"
#include "daemon/schedule/readiness.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace orvodtv {

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// A root with a plugged-in dongle, the settings files, a channel list and a
// schedule list of 1,000 entries; removed when the run ends.
class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/odtstatusXXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char* dir : {"/var", "/var/log", "/var/packages", "/var/packages/Vidara",
                            "/var/packages/Vidara/etc", "/dev", "/dev/dvb", "/dev/dvb/adapter0"})
      mkdir((root_ + dir).c_str(), 0755);
    Use();
    fileio::WriteFileAtomic(root_ + "/dev/dvb/adapter0/frontend0", "");
    fileio::WriteFileAtomic(paths::ChannelsFile(),
                            "News 24:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:4171\n"
                            "Sport:514000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:4172\n");
    fileio::WriteFileAtomic(paths::ScanConfFile(), R"({"select_country":"de"})");
    fileio::WriteFileAtomic(paths::StreamConfFile(), R"({"channel_id":4171})");
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < 1000; ++i) {
      Json::Value e(Json::objectValue);
      e["start_time"] = Json::Int64(1718200000 + i * 1800);
      e["duration"] = 1500;
      e["command"] = 5;
      e["status"] = 4;
      e["service_id"] = 4171;
      e["event_name"] = "Programme number " + std::to_string(i);
      e["text_name"] = "A description of the programme that runs a sentence or two long.";
      list.append(e);
    }
    fileio::WriteFileAtomic(paths::ScheduleFile(), jsonx::Compact(list));
    DaemonStateReset(0);
  }
  ~Sandbox() { nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }
  void Use() const { setenv("ORVODTV_ROOT", root_.c_str(), 1); }

 private:
  std::string root_;
};

// The reply text as the HTTP path writes it.
std::string Request() { return dtvStatusText(); }

// The same reply through a document, as every other action's.
std::string RequestDocument() {
  Json::Value reply(Json::objectValue);
  dtvStatus(reply);
  jsonx::Member(reply, "success") = true;
  return jsonx::Compact(reply) + "\n";
}

void BM_StatusAction(benchmark::State& state) {
  // One root for every run of this benchmark; where no directory watch can
  // be had, a file is remembered only once its stamps are two seconds old.
  static Sandbox sandbox;
  static const bool settled = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    return true;
  }();
  sandbox.Use();
  Request();
  const uint64_t before = StatusReadinessReuses();
  for (auto _ : state) benchmark::DoNotOptimize(Request());
  // Every file's outcome came from memory.
  if (StatusReadinessReuses() - before != 4 * static_cast<uint64_t>(state.iterations()))
    state.SkipWithError("files read");
  (void)settled;
}
BENCHMARK(BM_StatusAction)->Unit(benchmark::kMicrosecond);

void BM_StatusActionDocument(benchmark::State& state) {
  static Sandbox sandbox;
  sandbox.Use();
  RequestDocument();
  for (auto _ : state) benchmark::DoNotOptimize(RequestDocument());
}
BENCHMARK(BM_StatusActionDocument)->Unit(benchmark::kMicrosecond);

void BM_StatusActionRead(benchmark::State& state) {
  Sandbox sandbox;
  for (auto _ : state) {
    DtvData data;
    RefreshScanReadiness(data);
    RefreshChannelReadiness(data);
    RefreshScheduleReadiness(data);
    RefreshDongleStatus();
    benchmark::DoNotOptimize(Request());
  }
}
BENCHMARK(BM_StatusActionRead)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace orvodtv

BENCHMARK_MAIN();
