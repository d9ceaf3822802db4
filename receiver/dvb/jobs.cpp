// jobs: scan and guide update loops, and their files.
#include "receiver/dvb/jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include <json/json.h>

#include "platform/common/channel_id.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "receiver/dvb/text.h"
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
  s.lock_t2_ms = positive("lock_t2_ms", s.lock_t2_ms);
  s.scan_tables_ms = positive("scan_tables_ms", s.scan_tables_ms);
  s.guide_seconds_per_multiplex = positive("guide_seconds_per_multiplex", s.guide_seconds_per_multiplex);
  s.guide_eit_other = jsonx::BoolAt(v, "guide_eit_other", s.guide_eit_other);
  s.scan_network_frequencies = jsonx::BoolAt(v, "scan_network_frequencies", s.scan_network_frequencies);
  return s;
}

std::string LoadGuideLanguage() {
  std::string text;
  Json::Value v;
  if (!fileio::ReadPlainFile(paths::GuideConfFile(), text) || !jsonx::Parse(text, v)) return "";
  return LanguageCode(jsonx::StrAt(v, "language"));
}

std::string ChannelLine(const FoundService& s, const TuneParams& tuned) {
  chanlist::ChannelLine line = LineFor(tuned, s.title, s.vpid, s.apid, s.service_id);
  line.number = s.number;
  return chanlist::Format(line);
}

namespace {

// The C/N the scan compares: dB, else the demodulator's relative figure
// (comparable between the multiplexes of one tuner, which is all it needs).
std::optional<double> Cnr(const SignalFigures& f) { return f.cn_db ? f.cn_db : f.quality_percent; }

const char* SystemName(const TuneParams& p) {
  return p.delivery == DeliverySystem::kDvbT2 ? "DVB-T2" : "DVB-T";
}

// One service of the list being built.
struct Listed {
  FoundService service;
  TuneParams tuned;
  bool has_cnr = false;
  double cnr = 0;
};

// Titles a user can tell apart: services of different multiplexes (or two
// of one) sharing a name get their frequency, then their service id, added.
void Disambiguate(std::vector<Listed>* list) {
  std::map<std::string, int> uses;
  for (const Listed& l : *list) ++uses[l.service.title];
  auto mhz = [](long long hz) {
    long long k = (hz + 50000) / 100000;  // tenths of MHz
    return std::to_string(k / 10) + (k % 10 ? "." + std::to_string(k % 10) : "") + " MHz";
  };
  std::map<std::string, int> after;
  for (Listed& l : *list)
    if (uses[l.service.title] > 1) ++after[l.service.title + " (" + mhz(l.tuned.frequency) + ")"];
  for (Listed& l : *list) {
    if (uses[l.service.title] < 2) continue;
    std::string t = l.service.title + " (" + mhz(l.tuned.frequency) + ")";
    if (after[t] > 1) t = l.service.title + " (" + mhz(l.tuned.frequency) + ", " +
                          std::to_string(l.service.service_id) + ")";
    l.service.title = t;
  }
}

// The NIT's entry of transport stream `ts_id`, null when it has none.
const TransportInfo* EntryOf(const NetworkInfo& n, int ts_id) {
  for (const TransportInfo& t : n.streams)
    if (t.ts_id == ts_id) return &t;
  return nullptr;
}

bool Near(long long a, long long b) { return std::llabs(a - b) <= kFrequencyTolerance; }

// How to tune a multiplex the NIT announces: its own delivery system,
// bandwidth and PLP; what the NIT does not say is the demodulator's to find.
TuneParams Announced(const TransportInfo& t) {
  TuneParams p;
  p.frequency = t.frequency;
  p.bandwidth = t.bandwidth;
  if (t.delivery_system == 2) {
    p.delivery = DeliverySystem::kDvbT2;
    p.plp_id = t.plp_id;
  }
  return p;
}

}  // namespace

JobStatus RunScan(Frontend& fe, const ScanJob& job, std::string* last, int* count, std::string* err,
                  int* failed) {
  std::vector<Listed> listed;
  // Service ids are unique only within a transport stream of an original
  // network, and neighbouring countries' networks reuse transport stream
  // ids: the whole triple names a service.
  std::map<std::tuple<int, int, int>, size_t> seen;  // (network, stream, service) -> index
  int device_errors = 0;
  *count = 0;
  if (failed) *failed = 0;
  auto write = [&]() {
    if (listed.empty()) return true;
    Disambiguate(&listed);
    // People know their channels by number: numbered ones first, in number
    // order, the others after them by name; ties keep the scan's order.
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
      int na = a.service.number, nb = b.service.number;
      if ((na > 0) != (nb > 0)) return na > 0;
      if (na != nb) return na < nb;
      return na == 0 && a.service.title < b.service.title;
    });
    std::string text;
    for (const Listed& l : listed) text += ChannelLine(l.service, l.tuned) + "\n";
    if (fileio::WriteFileAtomic(job.list_path, text, 0644)) return true;
    if (err) *err = "cannot write " + job.list_path;
    return false;
  };
  auto log = [&](const std::string& line) {
    if (job.log) job.log(line);
  };
  // The tuning file's entries, then what the NIT announces beyond them.
  std::vector<TuneParams> todo = job.entries;
  std::set<std::pair<int, int>> received;  // (original network or -1, transport stream)
  auto was_received = [&](const TransportInfo& t) {
    return received.count({t.original_network_id, t.ts_id}) || received.count({-1, t.ts_id});
  };
  // A multiplex announced by the NIT, worth a tuning of its own when no
  // frequency tuned or to be tuned reaches it already.
  auto add_announced = [&](const NetworkInfo& n) {
    for (const TransportInfo& t : n.streams) {
      if (t.frequency <= 0 || was_received(t)) continue;
      bool reached = false;
      for (const TuneParams& p : todo)
        for (size_t k = 0; !reached && k <= t.frequencies.size(); ++k)
          reached = Near(p.frequency, k ? t.frequencies[k - 1] : t.frequency);
      if (reached) continue;
      TuneParams p = Announced(t);
      todo.push_back(p);
      log(std::to_string(p.frequency) + " Hz " + SystemName(p) + ": announced by the network (transport stream " +
          std::to_string(t.ts_id) + "), not in the tuning file: added");
    }
  };
  int shown = 0;  // progress never goes back when announcements add frequencies
  for (size_t i = 0; i < todo.size(); ++i) {
    const TuneParams e = todo[i];  // a copy: `todo` grows
    if (job.options.stop && job.options.stop()) return write() ? kJobStopped : kJobFailed;
    std::vector<FoundService> found;
    std::string why;
    NetworkInfo network;
    ReceiveStatus st = ScanMultiplex(fe, e, job.options, &found, &why, &network);
    if (st == ReceiveStatus::kStopped) return write() ? kJobStopped : kJobFailed;
    // Read once the frequency is done with: its C/N picks the best of the
    // transmitters of one multiplex, and the scan view shows it.
    SignalFigures figures;
    if (st != ReceiveStatus::kDeviceError && !fe.ReadSignal(&figures)) figures = SignalFigures();
    figures.lock = st == ReceiveStatus::kDone;
    auto measured = [&] {
      if (job.measured) job.measured(e.frequency, figures);
    };
    std::string where = std::to_string(e.frequency) + " Hz " + SystemName(e);
    if (e.delivery == DeliverySystem::kDvbT2)
      where += " PLP " + (e.plp_id < 0 ? std::string("auto") : std::to_string(e.plp_id));
    if (st == ReceiveStatus::kDeviceError) {
      // One frequency the device refuses (a bandwidth, a delivery system it
      // lacks) says nothing about the next one.
      ++device_errors;
      if (failed) *failed = device_errors;
      if (err) *err = "tuner failed at " + std::to_string(e.frequency) + " Hz: " + why;
      log(where + ": tuner failed: " + why);
    } else if (st == ReceiveStatus::kNoLock) {
      measured();
      log(where + ": no lock");
    } else {
      std::optional<double> c = Cnr(figures);
      bool has_cnr = c.has_value();
      double cnr = c.value_or(0);
      measured();
      int kept = 0, scrambled = 0;
      for (const FoundService& s : found) {
        const TransportInfo* own = EntryOf(network, s.ts_id);
        // Without an SDT the NIT's entry for the stream names the network.
        const int onid = s.original_network_id >= 0 ? s.original_network_id
                         : own                      ? own->original_network_id
                                                    : -1;
        received.insert({onid, s.ts_id});
        if (s.scrambled && !job.include_scrambled) {
          ++scrambled;
          continue;
        }
        TuneParams tuned = e;
        // An entry that leaves the PLP to the demodulator is listed with the
        // one the NIT names: tuning it again must not depend on the guess.
        if (tuned.delivery == DeliverySystem::kDvbT2 && tuned.plp_id < 0 && own && own->plp_id >= 0)
          tuned.plp_id = own->plp_id;
        Listed l{s, tuned, has_cnr, cnr};
        const std::tuple<int, int, int> key{onid, s.ts_id, s.service_id};
        auto at = seen.find(key);
        if (at != seen.end()) {
          // Neighbouring transmitters carry the same multiplex: keep the
          // one received best.
          Listed& before = listed[at->second];
          if (has_cnr && (!before.has_cnr || cnr > before.cnr)) before = l;
          continue;
        }
        seen[key] = listed.size();
        listed.push_back(l);
        *last = s.title;
        ++*count;
        ++kept;
      }
      char q[32] = "";
      if (has_cnr) snprintf(q, sizeof q, ", C/N %.1f", cnr);
      log(where + ": lock" + q + ", " + std::to_string(found.size()) + " services, " +
          std::to_string(kept) + " new" +
          (scrambled ? ", " + std::to_string(scrambled) + " scrambled left out" : ""));
      if (job.network_frequencies) add_announced(network);
    }
    if (job.progress) {
      int pct = static_cast<int>((i + 1) * 100 / todo.size());
      shown = std::max(shown, std::min(pct, 99));
      job.progress(shown, *last, *count, device_errors);
    }
  }
  if (device_errors > 0 && static_cast<size_t>(device_errors) == todo.size()) return kJobFailed;
  return write() ? kJobDone : kJobFailed;
}

std::string EventText(const Event& e) {
  if (e.extended.empty()) return e.short_text;
  if (e.short_text.empty() || e.extended.compare(0, e.short_text.size(), e.short_text) == 0)
    return e.extended;
  return e.short_text + "\n" + e.extended;
}

namespace {

// One channel's guide file, replaced whole.
bool WriteGuideFile(const GuideJob& job, int sid, long long freq, const std::vector<Event>& events,
                    int* files, std::string* err) {
  Json::Value doc(Json::objectValue);
  const chanid::ChannelId id = chanid::Make(sid, freq);
  doc["unique_id"] = id.text();
  Json::Value& list = doc["eventdata"] = Json::Value(Json::arrayValue);
  for (const Event& e : events) {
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
  if (list.empty()) return true;
  std::string path = job.guide_dir + "/" + chanid::GuideFileName(id);
  if (fileio::WriteFileAtomic(path, jsonx::Compact(doc), 0644)) {
    ++*files;
    return true;
  }
  if (err) *err = "cannot write " + path;
  return false;
}

std::string Where(long long freq, const TuneParams& p) {
  return std::to_string(freq) + " Hz " + SystemName(p);
}

}  // namespace

JobStatus RunGuide(Frontend& fe, const GuideJob& job, int* files, std::string* err, int* failed) {
  *files = 0;
  if (failed) *failed = 0;
  // Multiplexes in list order, each with its channels and the parameters
  // of its first line.
  std::vector<long long> order;
  std::map<long long, TuneParams> params;
  std::map<long long, std::vector<int>> channels;
  for (const chanlist::ChannelLine& c : chanlist::ParseList(job.channel_list)) {
    TuneParams p = ParamsFromLine(c);
    int sid = c.service_id;
    if (p.frequency <= 0 || sid <= 0) continue;
    if (!params.count(p.frequency)) {
      order.push_back(p.frequency);
      params[p.frequency] = p;
    }
    channels[p.frequency].push_back(sid);
  }
  mkdir(job.guide_dir.c_str(), 0755);
  bool write_failed = false;
  int device_errors = 0, received = 0;
  // Complete guides of channels on multiplexes not received yet, from the
  // EIT other of those received: (list frequency, service id) -> events,
  // and where each came from.
  std::map<std::pair<long long, int>, std::vector<Event>> from_other;
  std::map<std::pair<long long, int>, long long> source;
  auto write = [&](int sid, long long freq, const std::vector<Event>& events) {
    if (!WriteGuideFile(job, sid, freq, events, files, err)) write_failed = true;
  };
  // Channels of a multiplex whose guide came complete elsewhere, written
  // when the multiplex itself gave none (no lock, no EIT actual).
  auto write_other = [&](long long freq, const std::set<int>& sids,
                         const std::map<int, std::vector<Event>>& got) {
    for (int sid : sids) {
      if (got.count(sid)) continue;
      auto o = from_other.find({freq, sid});
      if (o != from_other.end()) write(sid, freq, o->second);
    }
  };
  for (size_t i = 0; i < order.size(); ++i) {
    const long long freq = order[i];
  std::set<std::pair<int, long long>> noted;
    if (job.options.stop && job.options.stop()) return kJobStopped;
    std::set<int> sids(channels[freq].begin(), channels[freq].end());
    bool covered = job.use_other && !sids.empty();
    std::set<long long> sources;
    for (int sid : sids) {
      covered = covered && from_other.count({freq, sid});
      if (covered) sources.insert(source[{freq, sid}]);
    }
    if (covered) {
      // Every channel's guide is already complete: no need to tune.
      write_other(freq, sids, {});
      if (job.log) {
        std::string from;
        for (long long f : sources) from += (from.empty() ? "" : ", ") + std::to_string(f) + " Hz";
        job.log(Where(freq, params[freq]) + ": not tuned, guides of its " + std::to_string(sids.size()) +
                (sids.size() == 1 ? " channel" : " channels") + " complete from EIT other of " + from);
      }
      continue;
    }
    // What later multiplexes still lack: their EIT other is worth a wait.
    OtherGuide other;
    for (size_t j = i + 1; job.use_other && j < order.size(); ++j)
      for (int sid : channels[order[j]])
        if (!from_other.count({order[j], sid})) other.wanted[order[j]].insert(sid);
    std::map<int, std::vector<Event>> events;
    long long utc = -1;
    std::string why;
    ++received;
    std::set<int> compressed;
    ReceiveOptions opt = job.options;
    opt.events_per_service = job.events_per_channel;
    opt.events_after = static_cast<long long>(job.now);
    ReceiveStatus st = CollectGuide(fe, params[freq], sids, opt, &events, &utc, &why,
                                    other.wanted.empty() ? nullptr : &other, &compressed);
    if (st == ReceiveStatus::kStopped) return kJobStopped;
    if (st == ReceiveStatus::kDeviceError) {
      // The other multiplexes may well be received: their guides go on.
      ++device_errors;
      if (failed) *failed = device_errors;
      if (err) *err = "tuner failed at " + std::to_string(freq) + " Hz: " + why;
      if (job.log) job.log(Where(freq, params[freq]) + ": tuner failed: " + why);
      write_other(freq, sids, {});
      continue;
    }
    if (st == ReceiveStatus::kNoLock) {
      if (job.log) job.log(Where(freq, params[freq]) + ": no lock");
      write_other(freq, sids, {});
      continue;
    }
    for (auto& c : other.complete) {
      source[c.first] = freq;
      from_other[c.first] = std::move(c.second);
    }
    if (job.log && !other.complete.empty())
      job.log(Where(freq, params[freq]) + ": EIT other complete for " + std::to_string(other.complete.size()) +
              " channels of other multiplexes");
    // A channel is noted under its own multiplex, whichever multiplex sent
    // the compressed text (its own EIT, or another's EIT other).
    std::set<std::pair<long long, int>> squeezed = other.compressed;
    for (int sid : compressed) squeezed.insert({freq, sid});
    for (const auto& c : squeezed)
      if (job.note && noted.insert({c.second, c.first}).second)
        job.note("channel " + std::to_string(c.second) + "@" + std::to_string(c.first) +
                 ": event texts compressed by the broadcaster (character table 0x1F) left out");
    for (int sid : sids) {
      auto it = events.find(sid);
      if (it != events.end()) write(sid, freq, it->second);
    }
    write_other(freq, sids, events);
  }
  if (job.log && job.use_other)
    job.log(std::to_string(received) + " of " + std::to_string(order.size()) + " multiplexes tuned");
  if (!order.empty() && static_cast<size_t>(device_errors) == order.size()) return kJobFailed;
  return write_failed ? kJobFailed : kJobDone;
}

}  // namespace dvb
