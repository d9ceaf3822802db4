// Table reader throughput on a real multiplex (it-rai-mux-dvbt-2022.ts from
// shared/dvb-samples, a whole DVB-T multiplex with audio and video), against
// a reference pass over the same bytes in the same run: a checksum of every
// packet, the least any reader must do.  Rounds alternate reader and
// reference; the medians are reported with their ratio.  Target: at least
// 200 MB/s on one core (a DVB-T multiplex carries about 3 MB/s).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "receiver/dvb/tables.h"

namespace {

const std::vector<uint8_t>& Capture() {
  static std::vector<uint8_t> data = [] {
    std::vector<std::string> candidates = {std::string(ORVODTV_BENCH_SOURCE_DIR) + "/tests/fixtures/dvb-samples"};
    for (std::string dir = ORVODTV_BENCH_SOURCE_DIR; !dir.empty(); dir = dir.substr(0, dir.rfind('/')))
      candidates.push_back(dir + "/shared/dvb-samples");
    for (const std::string& cand : candidates) {
      std::ifstream f(cand + "/it-rai-mux-dvbt-2022.ts", std::ios::binary);
      if (!f) continue;
      std::ostringstream o;
      o << f.rdbuf();
      std::string s = o.str();
      return std::vector<uint8_t>(s.begin(), s.end());
    }
    return std::vector<uint8_t>();
  }();
  return data;
}

uint64_t Checksum(const std::vector<uint8_t>& d) {
  uint64_t sum = 0;
  for (size_t i = 0; i + 188 <= d.size(); i += 188)
    for (size_t k = 0; k < 188; ++k) sum += d[i + k];
  return sum;
}

double Seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

void BM_TableReaderVsChecksum(benchmark::State& state) {
  const std::vector<uint8_t>& d = Capture();
  if (d.empty()) {
    state.SkipWithError("shared/dvb-samples/it-rai-mux-dvbt-2022.ts not found");
    return;
  }
  std::vector<double> reader, reference;
  for (auto _ : state) {
    for (int round = 0; round < 9; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      dvb::TableReader r;
      r.FeedPackets(d.data(), d.size() / 188);
      benchmark::DoNotOptimize(r.PatComplete());
      reader.push_back(Seconds(t0));
      t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(Checksum(d));
      reference.push_back(Seconds(t0));
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double mb = static_cast<double>(d.size()) / 1e6;
  state.counters["reader_MB_per_s"] = mb / median(reader);
  state.counters["checksum_MB_per_s"] = mb / median(reference);
  state.counters["reader_time_ratio"] = median(reader) / median(reference);
}
BENCHMARK(BM_TableReaderVsChecksum)->Iterations(3)->Unit(benchmark::kMillisecond);

// The reader alone, for Google Benchmark's own bytes per second.
void BM_TableReader(benchmark::State& state) {
  const std::vector<uint8_t>& d = Capture();
  if (d.empty()) {
    state.SkipWithError("capture not found");
    return;
  }
  for (auto _ : state) {
    dvb::TableReader r;
    r.FeedPackets(d.data(), d.size() / 188);
    benchmark::DoNotOptimize(r.SdtComplete());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}
BENCHMARK(BM_TableReader)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
