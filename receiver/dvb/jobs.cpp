// jobs: scan and guide update loops, and their files.
#include "receiver/dvb/jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <sstream>

#include <json/json.h>

#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "receiver/dvb/tuning.h"

namespace dvb {

ReceiverSettings LoadReceiverSettings() {
  ReceiverSettings s;
  std::string text;
  Json::Value v;
  if (!fileio::ReadFile(paths::DvbReceiverFile(), text) || !jsonx::Parse(text, v)) return s;
  auto positive = [&](const char* key, int def) {
    int x = jsonx::IntAt(v, key, def);
    return x > 0 ? x : def;
  };
  s.lock_ms = positive("lock_ms", s.lock_ms);
  s.scan_tables_ms = positive("scan_tables_ms", s.scan_tables_ms);
  s.guide_seconds_per_multiplex = positive("guide_seconds_per_multiplex", s.guide_seconds_per_multiplex);
  return s;
}

std::string ChannelLine(const FoundService& s, const TuneParams& tuned) {
  std::ostringstream o;
  o << s.title << ':' << tuned.frequency;
  for (const std::string& f : ChannelFields(tuned)) o << ':' << f;
  o << ':' << s.vpid << ':' << s.apid << ':' << s.service_id;
  return o.str();
}

JobStatus RunScan(Frontend& fe, const ScanJob& job, std::string* last, int* count, std::string* err) {
  std::vector<std::string> lines;
  std::set<std::pair<int, int>> seen;  // (transport stream, service)
  *count = 0;
  auto write = [&]() {
    if (lines.empty()) return true;
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    if (fileio::WriteFileAtomic(job.list_path, text, 0644)) return true;
    if (err) *err = "cannot write " + job.list_path;
    return false;
  };
  for (size_t i = 0; i < job.entries.size(); ++i) {
    const TuneParams& e = job.entries[i];
    if (job.options.stop && job.options.stop()) return write() ? kJobStopped : kJobFailed;
    std::vector<FoundService> found;
    std::string why;
    ReceiveStatus st = ScanMultiplex(fe, e, job.options, &found, &why);
    if (st == ReceiveStatus::kStopped) return write() ? kJobStopped : kJobFailed;
    if (st == ReceiveStatus::kDeviceError) {
      if (err) *err = "tuner failed at " + std::to_string(e.frequency) + " Hz: " + why;
      return kJobFailed;
    }
    for (const FoundService& s : found) {
      // Neighbouring entries of a tuning table can reach the same multiplex.
      if (!seen.insert({s.ts_id, s.service_id}).second) continue;
      lines.push_back(ChannelLine(s, e));
      *last = s.title;
      ++*count;
    }
    if (job.progress) {
      int pct = static_cast<int>((i + 1) * 100 / job.entries.size());
      job.progress(std::min(pct, 99), *last, *count);
    }
  }
  return write() ? kJobDone : kJobFailed;
}

std::string EventText(const Event& e) {
  if (e.extended.empty()) return e.short_text;
  if (e.short_text.empty() || e.extended.compare(0, e.short_text.size(), e.short_text) == 0)
    return e.extended;
  return e.short_text + "\n" + e.extended;
}

namespace {

struct Channel {
  int service_id;
  long long frequency;
};

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t c = line.find(':', start);
    f.push_back(line.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return f;
}

}  // namespace

JobStatus RunGuide(Frontend& fe, const GuideJob& job, int* files, std::string* err) {
  *files = 0;
  // Multiplexes in list order, each with its channels and the parameters
  // of its first line.
  std::vector<long long> order;
  std::map<long long, TuneParams> params;
  std::map<long long, std::vector<int>> channels;
  std::istringstream in(job.channel_list);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(':') == std::string::npos) continue;
    std::vector<std::string> f = Split(line);
    TuneParams p = ParamsFromChannelFields(f);
    int sid = std::atoi(f.back().c_str());
    if (p.frequency <= 0 || sid <= 0) continue;
    if (!params.count(p.frequency)) {
      order.push_back(p.frequency);
      params[p.frequency] = p;
    }
    channels[p.frequency].push_back(sid);
  }
  mkdir(job.guide_dir.c_str(), 0755);
  bool failed = false;
  for (long long freq : order) {
    if (job.options.stop && job.options.stop()) return kJobStopped;
    std::set<int> sids(channels[freq].begin(), channels[freq].end());
    std::map<int, std::vector<Event>> events;
    long long utc = -1;
    std::string why;
    ReceiveStatus st = CollectGuide(fe, params[freq], sids, job.options, &events, &utc, &why);
    if (st == ReceiveStatus::kStopped) return kJobStopped;
    if (st == ReceiveStatus::kDeviceError) {
      if (err) *err = "tuner failed at " + std::to_string(freq) + " Hz: " + why;
      return kJobFailed;
    }
    if (st == ReceiveStatus::kNoLock) continue;
    for (int sid : sids) {
      auto it = events.find(sid);
      if (it == events.end()) continue;
      Json::Value doc(Json::objectValue);
      std::string id = std::to_string(sid) + "@" + std::to_string(freq);
      doc["unique_id"] = id;
      Json::Value& list = doc["eventdata"] = Json::Value(Json::arrayValue);
      for (const Event& e : it->second) {
        if (e.start + e.duration <= static_cast<long long>(job.now)) continue;
        Json::Value ev(Json::objectValue);
        ev["start_time"] = static_cast<Json::Int64>(e.start);
        ev["duration"] = e.duration;
        ev["event_name"] = e.name;
        ev["text_name"] = EventText(e);
        ev["finalprogram"] = false;
        ev["event_id"] = e.event_id;
        // A member older readers pass over: the programme's kind, as sent.
        if (!e.content.empty()) {
          Json::Value& content = ev["content"] = Json::Value(Json::arrayValue);
          for (int c : e.content) content.append(c);
        }
        list.append(ev);
      }
      if (list.empty()) continue;
      std::string path = job.guide_dir + "/epg." + id;
      if (fileio::WriteFileAtomic(path, jsonx::Compact(doc), 0644)) {
        ++*files;
      } else {
        failed = true;
        if (err) *err = "cannot write " + path;
      }
    }
  }
  return failed ? kJobFailed : kJobDone;
}

}  // namespace dvb
