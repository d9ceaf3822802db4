// scan -D UTF-8 -F CHANNEL_LIST TUNING_FILE: the channel scanner.
//
// Tunes to every DVB-T frequency of TUNING_FILE in turn, lists the services
// received there in CHANNEL_LIST (replaced as a whole after each frequency
// that brought services, so readers never see half a file) and keeps the
// progress file current: {"progress": 0..100, "service_name": the latest
// service found, "scaned_count": services found so far}.  "progress" is -1
// when no adapter is plugged in and -2 when the scan cannot run at all (no
// usable tuning file, nothing to receive with); 100 only once the list is
// complete.  A stop (SIGINT) ends the scan at once and keeps what was found.
//
// Receiving comes from the virtual adapter: each frequency costs its
// "scan_ms_per_frequency", and each service found has its stream generated
// (cached) so the first tune of it starts at once.  Scanning with a real
// frontend is not part of this program.
//
// Exit status: 0 complete, 1 failed (see "progress"), 2 stopped, 3 usage.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "platform/virtual/adapter.h"
#include "platform/virtual/proc.h"
#include "platform/virtual/streamcache.h"
#include "platform/virtual/tuning.h"

namespace {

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

bool WriteList(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return fileio::WriteFileAtomic(path, text, 0644);
}

int Failed(int progress, const std::string& msg) {
  fprintf(stderr, "scan: %s\n", msg.c_str());
  WriteProgress(progress, "", 0);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!vproc::InitSignals()) return 1;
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
  if (!vdvb::AdapterInstalled())
    return Failed(-2, "no virtual adapter installed (scanning a real tuner is not supported)");
  vdvb::Adapter adapter;
  std::string err;
  if (!vdvb::LoadAdapter(&adapter, &err)) return Failed(-2, err);
  std::string text;
  if (!fileio::ReadFile(tuning_path, text)) return Failed(-2, "cannot read " + tuning_path);
  std::vector<vdvb::TuningEntry> entries = vdvb::ParseTuningFile(text);
  if (entries.empty()) return Failed(-2, "no DVB-T frequencies in " + tuning_path);

  std::vector<std::string> lines;
  if (!WriteList(list_path, lines)) return Failed(-2, "cannot write " + list_path);
  std::set<const vdvb::Multiplex*> seen;
  std::string last;
  int count = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const vdvb::TuningEntry& e = entries[i];
    if (vproc::SleepUnlessStopped(adapter.scan_ms_per_frequency)) return 2;
    const vdvb::Multiplex* mux = adapter.FindMultiplex(e.frequency);
    // Two table entries within reach of one multiplex find it once.
    if (mux && seen.insert(mux).second) {
      for (const vdvb::Service& s : mux->services) {
        std::string path;
        if (!vdvb::EnsureStream(adapter, *mux, s, &path, &err)) {
          if (vproc::StopRequested()) return 2;
          fprintf(stderr, "scan: %s (tune will try again)\n", err.c_str());
        }
        lines.push_back(vdvb::FormatChannelLine(s.title, e, vdvb::kVideoPid, vdvb::kAudioPid,
                                                s.service_id));
        last = s.title;
        ++count;
      }
      if (!WriteList(list_path, lines)) return Failed(-2, "cannot write " + list_path);
    }
    // 100 is kept for the moment the list is complete.
    int pct = static_cast<int>((i + 1) * 100 / entries.size());
    WriteProgress(pct >= 100 ? 99 : pct, last, count);
  }
  WriteProgress(100, last, count);
  return 0;
}
