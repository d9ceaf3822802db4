// broadcast: interleaving the services' loops with the tables, on time.
#include "receiver/virtual/broadcast.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/common/clock.h"
#include "receiver/virtual/guide.h"
#include "receiver/virtual/streamcache.h"

namespace vdvb {

namespace {

constexpr int64_t kTicks = 90000;  // 90 kHz, the PCR base and PES clock
constexpr int64_t kWrap = int64_t(1) << 33;
// The network of the virtual broadcaster (original network id and network id).
constexpr uint16_t kNetworkId = 8916;

uint16_t PidOf(const uint8_t* p) { return static_cast<uint16_t>((p[1] & 0x1f) << 8 | p[2]); }

// The 33-bit PCR base of a packet that carries one, else -1.
int64_t PcrOf(const uint8_t* p) {
  if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) return -1;
  return int64_t(p[6]) << 25 | int64_t(p[7]) << 17 | int64_t(p[8]) << 9 | int64_t(p[9]) << 1 |
         p[10] >> 7;
}

void ShiftPcr(uint8_t* p, int64_t by) {
  int64_t b = (PcrOf(p) + by) % kWrap;
  p[6] = static_cast<uint8_t>(b >> 25);
  p[7] = static_cast<uint8_t>(b >> 17);
  p[8] = static_cast<uint8_t>(b >> 9);
  p[9] = static_cast<uint8_t>(b >> 1);
  p[10] = static_cast<uint8_t>((p[10] & 0x7f) | (b & 1) << 7);
}

// A PES timestamp (5 bytes, marker bits kept) moved by `by` ticks.
void ShiftStamp(uint8_t* q, int64_t by) {
  int64_t v = int64_t(q[0] >> 1 & 7) << 30 | int64_t(q[1]) << 22 | int64_t(q[2] >> 1) << 15 |
              int64_t(q[3]) << 7 | q[4] >> 1;
  v = (v + by) % kWrap;
  q[0] = static_cast<uint8_t>((q[0] & 0xf1) | (v >> 29 & 0x0e));
  q[1] = static_cast<uint8_t>(v >> 22);
  q[2] = static_cast<uint8_t>((v >> 14 & 0xfe) | 1);
  q[3] = static_cast<uint8_t>(v >> 7);
  q[4] = static_cast<uint8_t>((v << 1 & 0xfe) | 1);
}

// Moves every clock in an elementary packet (PCR, PTS, DTS) by `by`, so a
// loop's second round continues where the first ended.
void ShiftClocks(uint8_t* p, int64_t by) {
  if (by == 0) return;
  if (PcrOf(p) >= 0) ShiftPcr(p, by);
  if (!(p[1] & 0x40) || !(p[3] & 0x10)) return;
  size_t at = 4;
  if (p[3] & 0x20) at += 1 + p[4];
  if (at + 14 > 188) return;
  uint8_t* pes = p + at;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || pes[3] < 0xbd) return;
  int flags = pes[7] >> 6;
  if (flags & 2 && at + 14 <= 188) ShiftStamp(pes + 9, by);
  if (flags == 3 && at + 19 <= 188) ShiftStamp(pes + 14, by);
}

// Local midnight of the day `offset` days after the day of `t`.
time_t LocalMidnight(time_t t, int offset) {
  struct tm tm;
  localtime_r(&t, &tm);
  tm.tm_mday += offset;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

}  // namespace

// A cached stream file, mapped read-only: a tune reads the packets where
// the page cache holds them instead of copying megabytes first.
class MappedStream {
 public:
  ~MappedStream() {
    if (data_) munmap(const_cast<uint8_t*>(data_), size_);
  }
  bool Map(const std::string& path, std::string* err) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
      if (err) *err = "cannot read " + path + (fd < 0 ? std::string(": ") + strerror(errno) : "");
      if (fd >= 0) close(fd);
      return false;
    }
    void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (m == MAP_FAILED) {
      if (err) *err = "cannot read " + path + ": " + strerror(errno);
      return false;
    }
    data_ = static_cast<const uint8_t*>(m);
    size_ = static_cast<size_t>(st.st_size);
    return true;
  }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// One service's elementary packets with the moment each is due, looped.
struct Broadcaster::Track {
  MappedStream file;
  std::vector<uint32_t> offset;  // of each kept packet in the file
  std::vector<int64_t> at;    // due time of each, in ticks from the loop's start
  int64_t length = 0;         // one round, in ticks
  uint16_t video = 0, audio = 0;
  bool wanted = true;
  size_t pos = 0;
  int64_t round = 0;
  int64_t Next() const { return at[pos] + round * length; }
  void Advance() {
    if (++pos == at.size()) {
      pos = 0;
      ++round;
    }
  }
};

// One table on its repetition interval.
struct Broadcaster::Carousel {
  enum Kind { kStatic, kPf, kSchedule, kTdt, kTot, kOtherPf, kOtherSchedule } kind;
  uint16_t pid;
  int64_t interval;
  int64_t due = 0;
  std::vector<Section> sections;  // kStatic
  size_t service = 0;             // kPf, kOtherPf
};


SiMultiplex DescribeMultiplex(const Adapter& a, const Multiplex& m) {
  SiMultiplex si;
  // Transport stream id: the multiplex's frequency in MHz, unique in the
  // network because multiplexes are at least 1 MHz apart.
  si.transport_stream_id = static_cast<uint16_t>(m.frequency / 1000000);
  si.original_network_id = kNetworkId;
  si.network_id = kNetworkId;
  si.network_name = a.name;
  si.frequency = static_cast<uint32_t>(m.frequency);
  si.t2 = m.t2;
  si.plp = static_cast<uint8_t>(m.plp);
  // Channel numbers the definition gives; the others run through the
  // whole definition in its order, on from the last one given or counted.
  uint16_t lcn = 1;
  for (const Multiplex& other : a.multiplexes) {
    if (&other == &m) break;
    for (const Service& s : other.services) lcn = static_cast<uint16_t>((s.number ? s.number : lcn) + 1);
  }
  for (const Service& s : m.services) {
    ServicePids p = PidsOf(m, s);
    SiService d;
    d.service_id = static_cast<uint16_t>(s.service_id);
    d.pmt_pid = p.pmt;
    d.video_pid = p.video;
    d.audio_pid = p.audio;
    d.video_stream_type = s.video == "mpeg2" ? 0x02 : 0x1b;
    d.audio_stream_type = s.audio == "aac" ? 0x0f : 0x03;
    d.service_type = s.video == "mpeg2" ? 0x01 : 0x16;
    if (s.number) lcn = static_cast<uint16_t>(s.number);
    d.lcn = lcn <= 1023 ? lcn : 0;  // ten bits on air
    ++lcn;
    d.scrambled = s.scrambled;
    d.name = s.title;
    d.provider = s.provider.empty() ? a.name : s.provider;
    si.services.push_back(d);
  }
  return si;
}

std::vector<SiEvent> ServiceEvents(const Adapter& a, const Service& s, time_t now) {
  // From yesterday's local midnight: the programme running at a midnight
  // that lies before UTC midnight is still on air and in present/following.
  Json::Value doc = GuideDocument(a, s, s.service_id, 0, now - 86400, 8);
  const time_t end = LocalMidnight(now, 7);
  std::vector<SiEvent> out;
  const Json::Value& ev = doc["eventdata"];
  for (Json::ArrayIndex i = 0; i < ev.size(); ++i) {
    SiEvent e;
    e.start = static_cast<time_t>(ev[i]["start_time"].asInt64());
    if (e.start >= end) break;
    e.duration = static_cast<int>(ev[i]["duration"].asInt64());
    e.title = ev[i]["event_name"].asString();
    e.text = ev[i]["text_name"].asString();
    const Json::Value& content = ev[i]["content"];
    for (Json::ArrayIndex k = 0; content.isArray() && k < content.size(); ++k)
      e.content.push_back(static_cast<uint8_t>(content[k].asInt()));
    // The guide's ids are day * 10000 + slot + 1; EIT ids have 16 bits:
    // three bits of the day tell the eight days on air apart, thirteen of
    // the slot suffice for programmes of 11 s and longer.
    long long id = ev[i]["event_id"].asInt64();
    e.event_id = static_cast<uint16_t>((id / 10000 % 8) << 13 | ((id % 10000 - 1) & 0x1fff));
    out.push_back(e);
  }
  return out;
}

std::unique_ptr<Broadcaster> Broadcaster::Open(const Adapter& a, const Multiplex& m,
                                               std::string* err) {
  std::unique_ptr<Broadcaster> b(new Broadcaster());
  b->adapter_ = a;
  b->mux_ = m;
  b->si_ = DescribeMultiplex(a, m);
  const Multiplex* self = nullptr;
  for (const Multiplex& o : b->adapter_.multiplexes)
    if (o.frequency == m.frequency) self = &o;
  for (const Multiplex& o : b->adapter_.multiplexes)
    if (&o != self && o.capture.empty() && !o.services.empty())
      b->other_si_.push_back(DescribeMultiplex(b->adapter_, o));
  // other_si_ is complete: pointers into it stay valid from here.
  size_t k = 0;
  for (const Multiplex& o : b->adapter_.multiplexes) {
    if (&o == self || !o.capture.empty() || o.services.empty()) continue;
    for (const Service& s : o.services) {
      b->other_services_.push_back(&s);
      b->other_mux_of_.push_back(&b->other_si_[k]);
    }
    ++k;
  }
  const int64_t length = int64_t(a.stream.seconds) * kTicks;
  for (const Service& s : m.services) {
    std::string path;
    if (!EnsureStream(a, m, s, &path, err)) return nullptr;
    auto t = std::make_unique<Track>();
    if (!t->file.Map(path, err)) return nullptr;
    ServicePids p = PidsOf(m, s);
    t->video = p.video;
    t->audio = p.audio;
    t->length = length;
    // Keep the elementary packets; remember where the PCRs fall.
    std::vector<std::pair<size_t, int64_t>> pcrs;
    const uint8_t* raw = t->file.data();
    t->offset.reserve(t->file.size() / 188);
    for (size_t off = 0; off + 188 <= t->file.size() && off <= UINT32_MAX; off += 188) {
      const uint8_t* pkt = raw + off;
      if (pkt[0] != 0x47) continue;
      uint16_t pid = PidOf(pkt);
      if (pid != p.video && pid != p.audio) continue;
      int64_t pcr = PcrOf(pkt);
      if (pcr >= 0) pcrs.push_back({t->offset.size(), pcr});
      t->offset.push_back(static_cast<uint32_t>(off));
    }
    size_t n = t->offset.size();
    if (n == 0 || pcrs.empty()) {
      if (err) *err = "the stream of service " + std::to_string(s.service_id) + " (" + path +
                      ") holds no timed packets";
      return nullptr;
    }
    // A packet is due when its place between two PCRs says it arrives.
    t->at.resize(n);
    const int64_t first = pcrs.front().second;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      while (k + 1 < pcrs.size() && pcrs[k + 1].first <= i) ++k;
      int64_t v;
      if (i <= pcrs[k].first || k + 1 >= pcrs.size()) {
        v = pcrs[k].second;
        if (k + 1 >= pcrs.size() && k > 0 && i > pcrs[k].first) {
          // Past the last PCR: carry on at the last stretch's rate.
          double rate = double(pcrs[k].second - pcrs[k - 1].second) /
                        double(pcrs[k].first - pcrs[k - 1].first);
          v += static_cast<int64_t>(rate * double(i - pcrs[k].first));
        }
      } else {
        const auto& lo = pcrs[k];
        const auto& hi = pcrs[k + 1];
        v = lo.second + (hi.second - lo.second) * int64_t(i - lo.first) / int64_t(hi.first - lo.first);
      }
      t->at[i] = std::max<int64_t>(0, v - first);
    }
    b->tracks_.push_back(std::move(t));
  }

  const int64_t ms = kTicks / 1000;
  auto add = [&](Carousel::Kind kind, uint16_t pid, int64_t interval, std::vector<Section> secs,
                 size_t service) {
    Carousel c{kind, pid, interval, 0, std::move(secs), service};
    b->carousels_.push_back(std::move(c));
  };
  add(Carousel::kStatic, kPatPid, 100 * ms, PatSections(b->si_, 0), 0);
  for (const SiService& s : b->si_.services) add(Carousel::kStatic, s.pmt_pid, 100 * ms, PmtSections(s, 0), 0);
  add(Carousel::kStatic, kSdtPid, 1000 * ms, SdtSections(b->si_, 0), 0);
  add(Carousel::kStatic, kNitPid, 2000 * ms, NitSections(b->si_, 0, b->other_si_), 0);
  for (size_t i = 0; i < b->si_.services.size(); ++i) add(Carousel::kPf, kEitPid, 1000 * ms, {}, i);
  add(Carousel::kTdt, kTdtPid, 5000 * ms, {}, 0);
  add(Carousel::kTot, kTdtPid, 5000 * ms, {}, 0);
  add(Carousel::kSchedule, kEitPid, 100 * ms, {}, 0);
  for (size_t i = 0; i < b->other_services_.size(); ++i)
    add(Carousel::kOtherPf, kEitPid, 2000 * ms, {}, i);
  if (!b->other_services_.empty()) add(Carousel::kOtherSchedule, kEitPid, 100 * ms, {}, 0);
  b->base_wall_ = std::chrono::steady_clock::now();
  return b;
}

Broadcaster::~Broadcaster() {
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::shared_ptr<const Broadcaster::Guide> Broadcaster::Ready() {
  std::lock_guard<std::mutex> lock(mu_);
  return ready_;
}

std::shared_ptr<const Broadcaster::Guide> Broadcaster::OtherReady() {
  std::lock_guard<std::mutex> lock(mu_);
  return other_ready_;
}

bool Broadcaster::OtherOnAir() {
  // A transmitter sends its whole EIT all along; here a table-only
  // receiver gets its own multiplex's guide once the others' is laid out
  // too, so that a guide update does not take the lag of our worker for a
  // broadcaster that sends no EIT other.
  if (!tables_only_ || other_services_.empty()) return true;
  std::lock_guard<std::mutex> lock(mu_);
  return other_ready_ != nullptr;
}

std::shared_ptr<Broadcaster::Guide> Broadcaster::Layout(const std::vector<const Service*>& services,
                                                        const std::vector<const SiMultiplex*>& muxes,
                                                        time_t now, bool other) {
  auto g = std::make_shared<Guide>();
  g->hour = now / 3600;
  // A receiver that tunes away does not wait for a layout nobody reads.
  for (const Service* s : services) {
    if (stopping_) return nullptr;
    g->events.push_back(ServiceEvents(adapter_, *s, now));
  }
  // The schedule's content changes with the UTC day (where its segments
  // start) and the local one (where the seven days end): both make the
  // version, so a receiver sees a new version exactly when it changed.
  const time_t day = now - now % 86400;
  const time_t key = day / 86400 * 100 + 50 + (LocalMidnight(now, 0) - day) / 3600;
  const uint8_t version = static_cast<uint8_t>(key % 32);
  for (size_t i = 0; i < services.size(); ++i) {
    if (stopping_) return nullptr;
    for (Section& sec : EitScheduleSections(*muxes[i], static_cast<uint16_t>(services[i]->service_id),
                                            g->events[i], day, version, other))
      g->schedule.push_back(std::move(sec));
  }
  return g;
}

void Broadcaster::Prepare() {
  std::vector<const Service*> own;
  std::vector<const SiMultiplex*> own_mux;
  for (const Service& s : mux_.services) {
    own.push_back(&s);
    own_mux.push_back(&si_);
  }
  std::unique_lock<std::mutex> lock(mu_);
  while (!quit_) {
    const time_t now = ClockNow();
    if (!ready_ || ready_->hour != now / 3600) {
      lock.unlock();
      std::shared_ptr<Guide> g = Layout(own, own_mux, now, false);
      if (!g) return;
      lock.lock();
      ready_ = std::move(g);
    }
    // Its own guide first: the other multiplexes' follows.
    if (tables_only_ && !other_services_.empty() && (!other_ready_ || other_ready_->hour != now / 3600)) {
      lock.unlock();
      std::shared_ptr<Guide> g = Layout(other_services_, other_mux_of_, now, true);
      if (!g) return;
      lock.lock();
      other_ready_ = std::move(g);
    }
    wake_.wait_for(lock, std::chrono::seconds(1));
  }
}

int64_t Broadcaster::StreamNow() const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  base_wall_)
                .count();
  return base_t_ + us * speed_ * kTicks / 1000000;
}

void Broadcaster::Rebase(int speed) {
  base_t_ = StreamNow();
  base_wall_ = std::chrono::steady_clock::now();
  speed_ = speed;
}

void Broadcaster::SeekTracks(int64_t t) {
  for (auto& tr : tracks_) {
    tr->round = t / tr->length;
    int64_t in = t - tr->round * tr->length;
    tr->pos = static_cast<size_t>(std::lower_bound(tr->at.begin(), tr->at.end(), in) - tr->at.begin());
    if (tr->pos == tr->at.size()) {
      tr->pos = 0;
      ++tr->round;
    }
  }
}

bool Broadcaster::Wanted(uint16_t pid) const { return pids_.empty() || pids_.count(pid) > 0; }

void Broadcaster::StartGuideWorker() {
  // A viewer's tuner asks for no EIT: laying out a week of guide for it
  // would only take the processor from its start.
  if (worker_.joinable() || !Wanted(kEitPid)) return;
  worker_ = std::thread(&Broadcaster::Prepare, this);
}

void Broadcaster::SetPids(const std::vector<uint16_t>& pids) {
  pids_ = std::set<uint16_t>(pids.begin(), pids.end());
  StartGuideWorker();
  bool any = false;
  for (auto& tr : tracks_) {
    tr->wanted = pids_.empty() || pids_.count(tr->video) || pids_.count(tr->audio);
    any = any || tr->wanted;
  }
  if (!any && !tables_only_) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tables_only_ = true;
    }
    wake_.notify_all();
  }
  if (any != es_on_) {
    // Queued packets belong to the old pace; the new one starts now.
    out_.clear();
    Rebase(any ? 1 : kTableOnlySpeedup);
    if (any) SeekTracks(base_t_);
    for (Carousel& c : carousels_) c.due = std::max(c.due, base_t_);
    es_on_ = any;
  }
}

void Broadcaster::EmitTable(Carousel& c, int64_t due) {
  std::vector<uint8_t> bytes;
  const time_t now = ClockNow();
  switch (c.kind) {
    case Carousel::kStatic:
      for (const Section& s : c.sections) PacketizeSection(c.pid, s, &cc_[c.pid], &bytes);
      break;
    case Carousel::kPf: {
      std::shared_ptr<const Guide> g = Ready();
      if (!g || !OtherOnAir()) break;
      const std::vector<SiEvent>& ev = g->events[c.service];
      uint8_t version = 0;
      for (const SiEvent& e : ev)
        if (e.start + e.duration > now) {
          version = static_cast<uint8_t>(e.event_id % 32);
          break;
        }
      for (const Section& s : EitPfSections(si_, si_.services[c.service].service_id, ev, now, version))
        PacketizeSection(c.pid, s, &cc_[c.pid], &bytes);
      break;
    }
    case Carousel::kSchedule: {
      // A round is sent whole from one layout; a new one starts the next.
      if (schedule_pos_ == 0) on_air_ = Ready();
      if (!on_air_ || on_air_->schedule.empty() || !OtherOnAir()) break;
      const std::vector<Section>& all = on_air_->schedule;
      // The whole schedule once every 5 s: a fiftieth of it per 100 ms.
      size_t slice = (all.size() + 49) / 50;
      for (size_t k = 0; k < slice && schedule_pos_ < all.size(); ++k)
        PacketizeSection(c.pid, all[schedule_pos_++], &cc_[c.pid], &bytes);
      if (schedule_pos_ >= all.size()) schedule_pos_ = 0;
      break;
    }
    case Carousel::kOtherPf: {
      std::shared_ptr<const Guide> g = OtherReady();
      if (!g) break;
      const std::vector<SiEvent>& ev = g->events[c.service];
      uint8_t version = 0;
      for (const SiEvent& e : ev)
        if (e.start + e.duration > now) {
          version = static_cast<uint8_t>(e.event_id % 32);
          break;
        }
      for (const Section& s : EitPfSections(*other_mux_of_[c.service],
                                            static_cast<uint16_t>(other_services_[c.service]->service_id),
                                            ev, now, version, true))
        PacketizeSection(c.pid, s, &cc_[c.pid], &bytes);
      break;
    }
    case Carousel::kOtherSchedule: {
      if (other_pos_ == 0) other_on_air_ = OtherReady();
      if (!other_on_air_ || other_on_air_->schedule.empty()) break;
      const std::vector<Section>& all = other_on_air_->schedule;
      // The whole schedule once every 10 s: a hundredth of it per 100 ms.
      size_t slice = (all.size() + 99) / 100;
      for (size_t k = 0; k < slice && other_pos_ < all.size(); ++k)
        PacketizeSection(c.pid, all[other_pos_++], &cc_[c.pid], &bytes);
      if (other_pos_ >= all.size()) other_pos_ = 0;
      break;
    }
    case Carousel::kTdt:
      PacketizeSection(c.pid, TdtSection(now), &cc_[c.pid], &bytes);
      break;
    case Carousel::kTot:
      PacketizeSection(c.pid, TotSection(now), &cc_[c.pid], &bytes);
      break;
  }
  for (size_t off = 0; off + 188 <= bytes.size(); off += 188) {
    Pending p;
    p.due = due;
    memcpy(p.pkt, bytes.data() + off, 188);
    out_.push_back(p);
  }
}

void Broadcaster::ProduceNext() {
  Track* track = nullptr;
  if (es_on_)
    for (auto& tr : tracks_)
      if (tr->wanted && (!track || tr->Next() < track->Next())) track = tr.get();
  // Skipped turns must end somewhere: at the next packet or wanted table.
  bool any_table = false;
  for (const Carousel& c : carousels_) any_table = any_table || Wanted(c.pid);
  for (;;) {
    if (!track && !any_table) return;
    Carousel* table = nullptr;
    for (Carousel& c : carousels_)
      if (!table || c.due < table->due) table = &c;
    if (!table || (track && table->due > track->Next())) break;
    int64_t due = table->due;
    table->due += table->interval;
    // A table nobody receives is not built: its turn passes all the same.
    if (!Wanted(table->pid)) continue;
    EmitTable(*table, due);
    return;
  }
  if (!track) return;
  Pending p;
  p.due = track->Next();
  memcpy(p.pkt, track->file.data() + track->offset[track->pos], 188);
  ShiftClocks(p.pkt, track->round * track->length);
  uint16_t pid = PidOf(p.pkt);
  if (p.pkt[3] & 0x10) cc_[pid] = static_cast<uint8_t>((cc_[pid] + 1) & 0x0f);
  p.pkt[3] = static_cast<uint8_t>((p.pkt[3] & 0xf0) | cc_[pid]);
  track->Advance();
  out_.push_back(p);
}

size_t Broadcaster::Read(uint8_t* buf, size_t max, std::chrono::milliseconds timeout) {
  StartGuideWorker();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t n = 0;
  while (n < max) {
    if (out_.empty()) {
      ProduceNext();
      if (out_.empty()) break;
      continue;
    }
    const Pending& p = out_.front();
    int64_t now_t = StreamNow();
    if (p.due > now_t) {
      if (n > 0) break;
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto wait = std::chrono::microseconds((p.due - now_t) * 1000000 / (kTicks * speed_) + 1);
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(wait, left));
      continue;
    }
    if (pids_.empty() || pids_.count(PidOf(p.pkt))) {
      memcpy(buf + n * 188, p.pkt, 188);
      ++n;
    }
    out_.pop_front();
  }
  return n;
}

}  // namespace vdvb
