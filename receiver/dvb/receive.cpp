// receive: the listening loops of scan and the guide grabber.
#include "receiver/dvb/receive.h"

#include <algorithm>
#include <cstdlib>

namespace dvb {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBurst = 64;  // packets per read: a few ms of a multiplex
constexpr std::chrono::milliseconds kPoll{100};

ReceiveStatus TuneFor(Frontend& fe, const TuneParams& params, const ReceiveOptions& opt,
                      std::string* err) {
  bool t2 = params.delivery == DeliverySystem::kDvbT2;
  TuneResult r = fe.Tune(params, t2 ? opt.lock_deadline_t2 : opt.lock_deadline);
  if (opt.signal) {
    // Read at once: a scan keeps each frequency's figures, locked or not.
    opt.signal->SetFrequency(params.frequency);
    opt.signal->Tick(fe);
  }
  switch (r) {
    case TuneResult::kLocked: return ReceiveStatus::kDone;
    case TuneResult::kNoLock: return ReceiveStatus::kNoLock;
    default:
      if (err) *err = fe.Error();
      return ReceiveStatus::kDeviceError;
  }
}

// Feeds `r` until `done()` or the deadline; keeps the frontend's PID set
// in line with what the reader wants (the PMT PIDs come with the PAT).
ReceiveStatus Listen(Frontend& fe, TableReader& r, const ReceiveOptions& opt,
                     const std::function<bool()>& done, std::string* err) {
  std::vector<uint8_t> buf(kBurst * kPacketSize);
  std::vector<uint16_t> pids = r.WantedPids();
  fe.SetPids(pids);
  const Clock::time_point end = Clock::now() + opt.tables_deadline;
  while (!done()) {
    if (opt.stop && opt.stop()) return ReceiveStatus::kStopped;
    Clock::time_point now = Clock::now();
    // A capture plays at the rate it was recorded at, and its tables may
    // be spread over all of it: the deadline, meant for tables that never
    // come on air, does not cut its first pass short (which ends, since
    // the capture plays on at its rate).
    if (now >= end && fe.Passes() != 0) break;
    auto wait = now >= end ? kPoll : std::min<Clock::duration>(kPoll, end - now);
    int n = fe.ReadPackets(buf.data(), kBurst, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    if (n < 0) {
      if (err) *err = fe.Error();
      return ReceiveStatus::kDeviceError;
    }
    r.FeedPackets(buf.data(), static_cast<size_t>(n));
    if (opt.signal) opt.signal->Tick(fe);
    std::vector<uint16_t> want = r.WantedPids();
    if (want != pids) {
      pids = want;
      fe.SetPids(pids);
    }
  }
  return ReceiveStatus::kDone;
}

bool Wanted(const ServiceInfo& s) { return s.IsTelevision() || s.IsRadio(); }

}  // namespace

std::string ChannelTitle(const std::string& name, size_t max_bytes) {
  std::string t;
  for (unsigned char c : name) t += (c < 0x20 || c == 0x7F || c == ':') ? ' ' : static_cast<char>(c);
  size_t b = t.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = t.find_last_not_of(' ');
  t = t.substr(b, e - b + 1);
  if (t.size() > max_bytes) {
    size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    t.resize(cut);
    while (!t.empty() && t.back() == ' ') t.pop_back();
  }
  return t;
}

std::vector<FoundService> ServicesOf(const TableReader& r) {
  std::vector<FoundService> out;
  // The NIT actual numbers the services of every multiplex of the network:
  // this one's are under its transport stream id.
  std::map<int, int> numbers;
  for (const TransportInfo& t : r.Network().streams)
    if (t.ts_id == r.TransportStreamId()) numbers.insert(t.lcn.begin(), t.lcn.end());
  auto number = [&](int sid) {
    auto n = numbers.find(sid);
    return n == numbers.end() ? 0 : n->second;
  };
  auto pids = [&](FoundService* f) {
    if (const ProgramMap* m = r.Pmt(f->service_id)) {
      f->vpid = m->VideoPid();
      f->apid = m->AudioPid();
    }
  };
  std::vector<ServiceInfo> sdt = r.Services();
  if (!sdt.empty()) {
    for (const ServiceInfo& s : sdt) {
      FoundService f;
      f.service_id = s.service_id;
      f.ts_id = r.TransportStreamId();
      f.original_network_id = r.OriginalNetworkId();
      pids(&f);
      if (s.has_descriptor && s.type != 0) {
        if (!Wanted(s)) continue;
        f.radio = s.IsRadio();
      } else {
        // No type given: what its PMT carries decides, and without PMT it
        // is no service a user could pick.
        if (!f.vpid && !f.apid) continue;
        f.radio = !f.vpid;
      }
      f.scrambled = s.scrambled;
      f.number = number(s.service_id);
      f.title = ChannelTitle(s.name);
      if (f.title.empty()) f.title = "Service " + std::to_string(s.service_id);
      out.push_back(f);
    }
    return out;
  }
  for (const auto& p : r.Programs()) {
    FoundService f;
    f.service_id = p.first;
    f.ts_id = r.TransportStreamId();
    pids(&f);
    if (!f.vpid && !f.apid) continue;
    f.radio = !f.vpid;
    f.title = "Service " + std::to_string(p.first);
    f.number = number(p.first);
    out.push_back(f);
  }
  return out;
}

ReceiveStatus ScanMultiplex(Frontend& fe, const TuneParams& params, const ReceiveOptions& opt,
                            std::vector<FoundService>* out, std::string* err, NetworkInfo* network) {
  out->clear();
  if (network) *network = NetworkInfo();
  ReceiveStatus st = TuneFor(fe, params, opt, err);
  if (st != ReceiveStatus::kDone) return st;
  TableReader r;
  st = Listen(fe, r, opt,
              [&]() {
                // The NIT too, for the channel numbers: every multiplex
                // sends it (at least every 10 s), within the deadline.
                if (r.PatComplete() && r.SdtComplete() && r.PmtsComplete() && r.NitComplete())
                  return true;
                // A capture played through twice holds nothing more.
                return fe.Passes() >= 2;
              },
              err);
  if (st != ReceiveStatus::kDone) return st;
  *out = ServicesOf(r);
  if (network && r.NitComplete()) *network = r.Network();
  return ReceiveStatus::kDone;
}

long long ListFrequency(const std::map<long long, std::set<int>>& wanted, long long announced) {
  if (announced <= 0) return 0;
  long long best = 0, best_off = kFrequencyTolerance + 1;
  for (const auto& w : wanted) {
    long long off = std::llabs(w.first - announced);
    if (off < best_off) {
      best = w.first;
      best_off = off;
    }
  }
  return best;
}

namespace {

// The wanted services among those the reader holds EIT other of, with the
// list frequency of their multiplex.
std::vector<std::pair<ServiceRef, long long>> WantedOther(const TableReader& r, const OtherGuide& og) {
  std::vector<std::pair<ServiceRef, long long>> out;
  std::vector<ServiceRef> seen = r.OtherEitServices();
  if (seen.empty()) return out;
  std::map<std::pair<int, int>, long long> where;  // (original network, transport stream)
  for (const TransportInfo& t : r.Network().streams) {
    // A multiplex sent on several frequencies (other transmitters, T2
    // cells) is listed under whichever the scan found it on.
    long long f = ListFrequency(og.wanted, t.frequency);
    for (size_t i = 0; !f && i < t.frequencies.size(); ++i) f = ListFrequency(og.wanted, t.frequencies[i]);
    if (f) where[{t.original_network_id, t.ts_id}] = f;
  }
  for (const ServiceRef& s : seen) {
    auto w = where.find({s.original_network_id, s.ts_id});
    if (w == where.end()) continue;
    auto sids = og.wanted.find(w->second);
    if (sids != og.wanted.end() && sids->second.count(s.service_id)) out.emplace_back(s, w->second);
  }
  return out;
}

bool OtherComplete(const TableReader& r, const ServiceRef& s) {
  return r.OtherPresentFollowingComplete(s) && r.OtherScheduleComplete(s);
}

}  // namespace

ReceiveStatus CollectGuide(Frontend& fe, const TuneParams& params, const std::set<int>& services,
                           const ReceiveOptions& opt, std::map<int, std::vector<Event>>* out,
                           long long* utc, std::string* err, OtherGuide* other,
                           std::set<int>* compressed) {
  out->clear();
  if (utc) *utc = -1;
  if (other) {
    other->complete.clear();
    other->compressed.clear();
  }
  ReceiveStatus st = TuneFor(fe, params, opt, err);
  if (st != ReceiveStatus::kDone) return st;
  TableReader r;
  r.SetLanguage(opt.language);
  r.SetEventLimit(opt.events_per_service, opt.events_after);
  auto actual_done = [&]() {
    // The SDT says which of the listed services are on this multiplex and
    // which EIT each has; without it nothing is known.
    if (!r.SdtComplete()) return false;
    for (int sid : services) {
      const ServiceInfo* s = r.Service(sid);
      if (!s) continue;
      if (s->eit_present_following && !r.PresentFollowingComplete(sid)) return false;
      if (s->eit_schedule && !r.ScheduleComplete(sid)) return false;
    }
    return true;
  };
  auto other_done = [&]() {
    // Nothing to wait for unless the NIT places some wanted service's other
    // tables, already seen, on a multiplex of the list.
    if (!other || other->wanted.empty()) return true;
    if (!r.NitComplete()) return r.OtherEitServices().empty();
    std::vector<std::pair<ServiceRef, long long>> wanted = WantedOther(r, *other);
    if (wanted.empty()) return true;
    bool pfs = false, schedules = false;
    for (const auto& w : wanted) {
      // A table begun must end; one never begun may not be sent at all.
      if (r.HasOtherPresentFollowing(w.first)) {
        pfs = true;
        if (!r.OtherPresentFollowingComplete(w.first)) return false;
      }
      if (r.HasOtherSchedule(w.first)) {
        schedules = true;
        if (!r.OtherScheduleComplete(w.first)) return false;
      }
    }
    // A table not seen yet may still come: one round of each carousel
    // shows every table it carries.
    if (pfs && r.OtherRepeats(false) == 0) return false;
    if (schedules && r.OtherRepeats(true) == 0) return false;
    return true;
  };
  st = Listen(fe, r, opt,
              [&]() {
                if (actual_done() && other_done()) return true;
                // A capture holds what it holds: one pass shows every table
                // it has; a table damaged in it never completes.
                int passes = fe.Passes();
                return (passes >= 1 && r.EitSeenComplete()) || passes >= 2;
              },
              err);
  if (st != ReceiveStatus::kDone) return st;
  for (int sid : services) {
    std::vector<Event> ev = r.Events(sid);
    if (!ev.empty()) (*out)[sid] = std::move(ev);
  }
  if (other && !other->wanted.empty()) {
    std::set<ServiceRef> squeezed = r.CompressedOtherServices();
    for (const auto& w : WantedOther(r, *other)) {
      if (OtherComplete(r, w.first)) other->complete[{w.second, w.first.service_id}] = r.OtherEvents(w.first);
      if (squeezed.count(w.first)) other->compressed.insert({w.second, w.first.service_id});
    }
  }
  if (utc) *utc = r.Utc();
  if (compressed)
    for (int sid : r.CompressedTextServices())
      if (services.count(sid)) compressed->insert(sid);
  return ReceiveStatus::kDone;
}

}  // namespace dvb
