// scan -D UTF-8 -F CHANNEL_LIST TUNING_FILE: the channel scanner.
//
// Tunes to every DVB-T/T2 frequency of TUNING_FILE in turn, reads the
// broadcast's own tables there (PAT, SDT, PMTs) and lists its TV and radio
// services in CHANNEL_LIST, one line per service, titled by its SDT name,
// with the tuned frequency, the entry's parameters and the PMT's first
// video and audio PIDs.  The list is replaced whole once the scan ends
// (or is stopped, with what was found); a scan that fails or finds nothing
// leaves the previous list as it was.  The progress file is kept current:
// {"progress": 0..100, "service_name": the latest service found,
// "scaned_count": services found so far, "failed_count": frequencies whose
// tuning failed with a device error so far}; "progress" is -1 when no adapter
// is plugged in and -2 when the scan cannot run (no usable tuning file, the
// tuner failed, the list cannot be written); 100 only once the list is
// complete.  A stop (SIGINT) ends the scan at once.
//
// TUNING_FILE is any dvbv5 tuning file (DVB-T and DVB-T2 entries; others
// are left out) or the older one-line form.  Multiplexes the network's NIT
// announces on frequencies the file lacks are scanned too, unless the
// receiver settings say "scan_network_frequencies": false: tuning files age
// while transmitters move.  The list is in the broadcaster's channel number
// order, services without a number after them by title.  Pay services (free_CA_mode)
// are left out unless scan.conf says "include_scrambled": true.  A frequency
// whose tuning fails with a device error is skipped; the scan goes on.  What
// happened on each frequency (lock, C/N, services, errors) is written to the
// scan log, replaced by every scan: the lines a user sends with a report.
//
// Receives from the virtual adapter when its definition is installed, else
// from the stick (adapter 0) through libdvbv5.  While it holds the tuner the
// signal's figures are kept in the status file (see signal.h), and the
// progress file lists every frequency tuned with its lock and C/N
// ("frequencies": [{"frequency", "lock", "cn_db", "quality_percent",
// "strength_dbm", "strength_percent"}], null for a figure not measured).
//
// Exit status: 0 complete, 1 failed (see "progress"), 2 stopped, 3 usage,
// 4 complete but some frequencies failed ("failed_count" says how many).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "receiver/dvb/jobs.h"
#include "receiver/dvb/signal.h"
#include "receiver/dvb/tuning.h"
#include "receiver/open_frontend.h"
#include "receiver/virtual/adapter.h"
#include "receiver/virtual/proc.h"

namespace {

// The daemon takes a scanner that ends within its first second for one
// that failed to start; a scan of a capture can be that quick.
constexpr int kShortestRunMs = 1200;

FILE* g_log = nullptr;

void Log(const std::string& line) {
  fprintf(stderr, "scan: %s\n", line.c_str());
  if (g_log) {
    fprintf(g_log, "%s\n", line.c_str());
    fflush(g_log);
  }
}

void OpenLog() {
  std::string path = paths::ScanLogFile();
  mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
  g_log = fopen(path.c_str(), "we");
}

// Each frequency received so far with its lock and figures, for the page's
// scan view.
Json::Value g_frequencies(Json::arrayValue);

void WriteProgress(int progress, const std::string& name, int count, int failed = 0) {
  // The daemon writes the file first; a missing directory is ours to make.
  std::string path = paths::ScanProgressFile();
  mkdir(path.substr(0, path.rfind('/')).c_str(), 01777);
  Json::Value p(Json::objectValue);
  p["progress"] = progress;
  p["service_name"] = name;
  p["scaned_count"] = count;
  p["failed_count"] = failed;
  p["frequencies"] = g_frequencies;
  fileio::WriteFileAtomic(path, jsonx::Compact(p), 0644);
}

int Failed(int progress, const std::string& msg, const std::string& last = "", int count = 0,
           int failed = 0) {
  Log(msg);
  WriteProgress(progress, last, count, failed);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!vproc::InitSignals()) return 1;
  const auto started = std::chrono::steady_clock::now();
  std::string list_path, tuning_path;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "-D") && i + 1 < argc) {
      ++i;  // the titles are written in UTF-8 whatever is asked
    } else if (!strcmp(argv[i], "-F") && i + 1 < argc) {
      list_path = argv[++i];
    } else if (argv[i][0] != '-' && tuning_path.empty()) {
      tuning_path = argv[i];
    } else {
      tuning_path.clear();
      break;
    }
  }
  if (list_path.empty() || tuning_path.empty()) {
    fprintf(stderr, "usage: scan -D CHARSET -F CHANNEL_LIST TUNING_FILE\n");
    WriteProgress(-2, "", 0);
    return 3;
  }
  OpenLog();
  Log("tuning file " + tuning_path);
  if (!vdvb::FrontendPresent()) return Failed(-1, "no DVB-T adapter");

  std::string err;
  std::unique_ptr<dvb::Frontend> fe = receiver::OpenFrontend(0, &err);
  if (!fe) return Failed(-2, err);

  if (!fe->Describe().empty()) Log("tuner " + fe->Describe());

  dvb::ScanJob job;
  if (!dvb::ReadTuningFile(tuning_path, &job.entries, &err)) return Failed(-2, err);
  if (job.entries.empty()) return Failed(-2, "no DVB-T or DVB-T2 frequencies in " + tuning_path);
  int t2 = 0;
  for (const dvb::TuneParams& e : job.entries) t2 += e.delivery == dvb::DeliverySystem::kDvbT2;
  Log(std::to_string(job.entries.size()) + " frequencies, " + std::to_string(t2) + " of them DVB-T2");
  dvb::ReceiverSettings settings = dvb::LoadReceiverSettings();
  std::string conf;
  Json::Value scan_conf;
  if (fileio::ReadPlainFile(paths::ScanConfFile(), conf) && jsonx::Parse(conf, scan_conf))
    job.include_scrambled = jsonx::BoolAt(scan_conf, "include_scrambled", false);
  job.list_path = list_path;
  job.network_frequencies = settings.scan_network_frequencies;
  job.log = Log;
  job.options.lock_deadline = std::chrono::milliseconds(settings.lock_ms);
  job.options.lock_deadline_t2 = std::chrono::milliseconds(settings.lock_t2_ms);
  job.options.tables_deadline = std::chrono::milliseconds(settings.scan_tables_ms);
  job.options.stop = [] { return vproc::StopRequested(); };
  job.progress = [](int pct, const std::string& last, int count, int failed) {
    WriteProgress(pct, last, count, failed);
  };
  // The figures go to the status file while the scan holds the tuner, and
  // each frequency's C/N into the progress file.
  dvb::SignalReporter signal("scan");
  job.options.signal = &signal;
  job.measured = [](long long hz, const dvb::SignalFigures& f) {
    Json::Value e(Json::objectValue);
    e["frequency"] = static_cast<Json::Int64>(hz);
    e["lock"] = f.lock;
    Json::Value figures = dvb::SignalJson(f);
    e["cn_db"] = figures["cn_db"];
    e["quality_percent"] = figures["quality_percent"];
    e["strength_dbm"] = figures["strength_dbm"];
    e["strength_percent"] = figures["strength_percent"];
    g_frequencies.append(e);
  };
  WriteProgress(0, "", 0);

  std::string last;
  int count = 0, failed = 0;
  dvb::JobStatus st = dvb::RunScan(*fe, job, &last, &count, &err, &failed);
  if (st == dvb::kJobStopped) {
    // A stop must end us at once: the virtual broadcaster may be laying
    // out a week of guide in its worker, which its destructor would wait
    // for.  _exit, not a return: exit's clean-up would run beside that
    // worker, and the frontend is left to the kernel on purpose.
    fflush(nullptr);
    _exit(2);
  }
  if (st == dvb::kJobFailed) return Failed(-2, err, last, count, failed);
  // "100" tells the daemon we are through: closing the tuner must come
  // first, so that the exit follows the last write at once.
  fe.reset();
  int ran = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started).count());
  if (ran < kShortestRunMs && vproc::SleepUnlessStopped(kShortestRunMs - ran)) return 2;
  WriteProgress(100, last, count, failed);
  Log(std::to_string(count) + " services listed" +
      (failed ? ", " + std::to_string(failed) + " frequencies failed" : ""));
  return failed ? 4 : 0;
}
