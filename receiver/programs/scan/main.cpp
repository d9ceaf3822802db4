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
// "scaned_count": services found so far}; "progress" is -1 when no adapter
// is plugged in and -2 when the scan cannot run (no usable tuning file, the
// tuner failed, the list cannot be written); 100 only once the list is
// complete.  A stop (SIGINT) ends the scan at once.
//
// Receives from the virtual adapter when its definition is installed, else
// from the stick (adapter 0) through libdvbv5.
//
// Exit status: 0 complete, 1 failed (see "progress"), 2 stopped, 3 usage.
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
#include "receiver/dvb/tuning.h"
#include "receiver/open_frontend.h"
#include "receiver/virtual/adapter.h"
#include "receiver/virtual/proc.h"

namespace {

// The daemon takes a scanner that ends within its first second for one
// that failed to start; a scan of a capture can be that quick.
constexpr int kShortestRunMs = 1200;

void WriteProgress(int progress, const std::string& name, int count) {
  // The daemon writes the file first; a missing directory is ours to make.
  std::string path = paths::ScanProgressFile();
  mkdir(path.substr(0, path.rfind('/')).c_str(), 01777);
  Json::Value p(Json::objectValue);
  p["progress"] = progress;
  p["service_name"] = name;
  p["scaned_count"] = count;
  fileio::WriteFileAtomic(path, jsonx::Compact(p), 0644);
}

int Failed(int progress, const std::string& msg, const std::string& last = "", int count = 0) {
  fprintf(stderr, "scan: %s\n", msg.c_str());
  WriteProgress(progress, last, count);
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
  if (!vdvb::FrontendPresent()) return Failed(-1, "no DVB-T adapter");

  std::string err;
  std::unique_ptr<dvb::Frontend> fe = receiver::OpenFrontend(0, &err);
  if (!fe) return Failed(-2, err);

  dvb::ScanJob job;
  if (!dvb::ReadTuningFile(tuning_path, &job.entries, &err)) return Failed(-2, err);
  if (job.entries.empty()) return Failed(-2, "no DVB-T frequencies in " + tuning_path);
  dvb::ReceiverSettings settings = dvb::LoadReceiverSettings();
  job.list_path = list_path;
  job.options.lock_deadline = std::chrono::milliseconds(settings.lock_ms);
  job.options.tables_deadline = std::chrono::milliseconds(settings.scan_tables_ms);
  job.options.stop = [] { return vproc::StopRequested(); };
  job.progress = [](int pct, const std::string& last, int count) { WriteProgress(pct, last, count); };
  WriteProgress(0, "", 0);

  std::string last;
  int count = 0;
  dvb::JobStatus st = dvb::RunScan(*fe, job, &last, &count, &err);
  if (st == dvb::kJobStopped) {
    // A stop must end us at once: the virtual broadcaster may be laying
    // out a week of guide in its worker, which its destructor would wait
    // for.  _exit, not a return: exit's clean-up would run beside that
    // worker, and the frontend is left to the kernel on purpose.
    fflush(nullptr);
    _exit(2);
  }
  if (st == dvb::kJobFailed) return Failed(-2, err, last, count);
  // "100" tells the daemon we are through: closing the tuner must come
  // first, so that the exit follows the last write at once.
  fe.reset();
  int ran = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started).count());
  if (ran < kShortestRunMs && vproc::SleepUnlessStopped(kShortestRunMs - ran)) return 2;
  WriteProgress(100, last, count);
  return 0;
}
