// The table reader on real captures (expectations from ffprobe and dvbinfo)
// and on sections built by hand (versions, segments, damage).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dvb_support.h"
#include "receiver/dvb/tables.h"

namespace {

#define NEED_SAMPLES() \
  if (dvbt::SamplesDir().empty()) GTEST_SKIP() << "shared/dvb-samples not found"

std::vector<uint8_t> Load(const std::string& name) {
  std::string s = dvbt::ReadAll(dvbt::Sample(name));
  return std::vector<uint8_t>(s.begin(), s.end());
}

void FeedAll(dvb::TableReader& r, const std::vector<uint8_t>& ts) {
  r.FeedPackets(ts.data(), ts.size() / 188);
}

// Feeds packets one by one from the last 188 bytes of a page followed by an
// unreadable page: a read past a packet (ours or a library's) faults at once
// instead of going unnoticed in the heap.
class GuardedFeed {
 public:
  GuardedFeed() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(m);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
      munmap(base_, 2 * page_);
      base_ = nullptr;
    }
  }
  ~GuardedFeed() {
    if (base_) munmap(base_, 2 * page_);
  }
  bool ok() const { return base_ != nullptr; }
  void Feed(dvb::TableReader& r, const std::vector<uint8_t>& ts) {
    uint8_t* slot = base_ + page_ - 188;
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
      memcpy(slot, ts.data() + i, 188);
      r.Feed(slot);
    }
  }

 private:
  size_t page_ = 0;
  uint8_t* base_ = nullptr;
};

// ISO/IEC 13818-1 stream types: video and audio ones.
bool VideoType(int t) { return t == 0x01 || t == 0x02 || t == 0x1B || t == 0x24; }
bool AudioType(int t) { return t == 0x03 || t == 0x04 || t == 0x0F || t == 0x11; }

TEST(DvbTables, ItalianMultiplexAgreesWithFfprobeAndDvbinfo) {
  NEED_SAMPLES();
  dvb::TableReader r;
  FeedAll(r, Load("it-rai-mux-dvbt-2022.ts"));
  ASSERT_TRUE(r.PatComplete());
  ASSERT_TRUE(r.SdtComplete());
  ASSERT_TRUE(r.PmtsComplete());
  EXPECT_EQ(r.TransportStreamId(), 18432);
  EXPECT_EQ(r.DroppedSections(), 0u);

  // ffprobe: program id, PMT PID and service name of every program.
  std::string probe = dvbt::ReadAll(dvbt::DataFile("it-rai-mux-dvbt-2022.ffprobe"));
  std::map<int, int> programs = r.Programs();
  int seen = 0;
  size_t at = 0;
  while ((at = probe.find("program_id=", at)) != std::string::npos) {
    int id = std::atoi(probe.c_str() + at + 11);
    int pmt = std::atoi(probe.c_str() + probe.find("pmt_pid=", at) + 8);
    size_t n = probe.find("service_name=", at) + 13;
    std::string name = probe.substr(n, probe.find('\n', n) - n);
    EXPECT_EQ(programs[id], pmt) << id;
    const dvb::ServiceInfo* s = r.Service(id);
    ASSERT_NE(s, nullptr) << id;
    EXPECT_EQ(s->name, name) << id;
    ++seen;
    ++at;
  }
  EXPECT_EQ(seen, 8);
  EXPECT_EQ(programs.size(), 8u);

  // dvbinfo: the streams of every PMT; the first video and audio by type.
  auto pmts = dvbt::ParseDvbinfoPmts(dvbt::ReadAll(dvbt::DataFile("it-rai-mux-dvbt-2022.dvbinfo")));
  ASSERT_EQ(pmts.size(), 8u);
  for (const auto& p : pmts) {
    const dvb::ProgramMap* m = r.Pmt(p.first);
    ASSERT_NE(m, nullptr) << p.first;
    ASSERT_EQ(m->streams.size(), p.second.size()) << p.first;
    int video = 0, audio = 0;
    for (size_t i = 0; i < p.second.size(); ++i) {
      EXPECT_EQ(m->streams[i].type, p.second[i].first);
      EXPECT_EQ(m->streams[i].pid, p.second[i].second);
      if (!video && VideoType(p.second[i].first)) video = p.second[i].second;
      if (!audio && AudioType(p.second[i].first)) audio = p.second[i].second;
    }
    EXPECT_EQ(m->VideoPid(), video) << p.first;
    EXPECT_EQ(m->AudioPid(), audio) << p.first;
  }

  // dvbinfo: which services announce EIT schedule and present/following.
  std::string sdt = dvbt::ReadAll(dvbt::DataFile("it-rai-mux-dvbt-2022.dvbinfo"));
  size_t sv = sdt.find("SDT: ");
  int flagged = 0;
  while ((sv = sdt.find("| Service id   : 0x", sv)) != std::string::npos) {
    int id = static_cast<int>(std::strtol(sdt.c_str() + sv + 19, nullptr, 16));
    bool sched = sdt.compare(sdt.find("| EIT schedule : ", sv) + 17, 3, "yes") == 0;
    bool pf = sdt.compare(sdt.find("| EIT present  : ", sv) + 17, 3, "yes") == 0;
    const dvb::ServiceInfo* s = r.Service(id);
    ASSERT_NE(s, nullptr) << id;
    EXPECT_EQ(s->eit_schedule, sched) << id;
    EXPECT_EQ(s->eit_present_following, pf) << id;
    ++flagged;
    ++sv;
  }
  EXPECT_EQ(flagged, 8);

  // The capture's README: NIT actual at 498 MHz, one transport stream.
  ASSERT_TRUE(r.NitComplete());
  dvb::NetworkInfo n = r.Network();
  ASSERT_EQ(n.streams.size(), 1u);
  EXPECT_EQ(n.streams[0].ts_id, 18432);
  EXPECT_EQ(n.streams[0].original_network_id, 318);
  EXPECT_EQ(n.streams[0].frequency, 498000000);
}

// Every event dvbinfo printed for the actual transport stream, decoded the
// same: start and duration by the standard's field rules, title and short
// text from the descriptor's raw bytes (ASCII there, with 0x8A line breaks).
void ExpectEventsAgree(const std::string& capture, const std::string& dump, size_t at_least) {
  dvb::TableReader r;
  FeedAll(r, Load(capture));
  std::vector<dvbt::DvbinfoEvent> want = dvbt::ParseDvbinfoEvents(dvbt::ReadAll(dvbt::DataFile(dump)));
  size_t compared = 0;
  for (const dvbt::DvbinfoEvent& w : want) {
    std::vector<dvb::Event> got = r.Events(w.service_id);
    const dvb::Event* e = nullptr;
    for (const dvb::Event& g : got)
      if (g.event_id == w.event_id) e = &g;
    if (!e) continue;  // an event of another transport stream's EIT
    ++compared;
    long long mjd = static_cast<long long>(w.start >> 24);
    auto bcd = [](unsigned v) { return (v >> 4) * 10 + (v & 15); };
    long long start = (mjd - 40587) * 86400 + bcd((w.start >> 16) & 0xFF) * 3600 +
                      bcd((w.start >> 8) & 0xFF) * 60 + bcd(w.start & 0xFF);
    int duration = bcd((w.duration >> 16) & 0xFF) * 3600 + bcd((w.duration >> 8) & 0xFF) * 60 +
                   bcd(w.duration & 0xFF);
    EXPECT_EQ(e->start, start) << w.event_id;
    EXPECT_EQ(e->duration, duration) << w.event_id;
    bool ascii = true;
    for (unsigned char c : w.name + w.text) ascii = ascii && (c < 0x80 || c == 0x8A);
    if (!ascii) continue;
    std::string text = w.text;
    for (char& c : text)
      if (static_cast<unsigned char>(c) == 0x8A) c = '\n';
    EXPECT_EQ(e->name, w.name) << w.event_id;
    EXPECT_EQ(e->short_text, text) << w.event_id;
  }
  EXPECT_GE(compared, at_least);
}

TEST(DvbTables, EventsAgreeWithDvbinfo) {
  NEED_SAMPLES();
  ExpectEventsAgree("it-rai-mux-dvbt-2022.ts", "it-rai-mux-dvbt-2022.dvbinfo", 4);
  ExpectEventsAgree("fr-sat-astra-eit-pf-2017.ts", "fr-sat-astra-eit-pf-2017.dvbinfo", 4);
}

TEST(DvbTables, SnippetsOfTheirReadme) {
  NEED_SAMPLES();
  // A NIT whose delivery descriptors give no frequency (all ones).
  dvb::TableReader nit;
  FeedAll(nit, Load("fr-tnt-nit-lcn-snippet-2018.ts"));
  ASSERT_TRUE(nit.NitComplete());
  dvb::NetworkInfo n = nit.Network();
  EXPECT_EQ(n.name, "F");
  ASSERT_EQ(n.streams.size(), 7u);
  for (const dvb::TransportInfo& t : n.streams) {
    EXPECT_EQ(t.frequency, 0) << t.ts_id;
    EXPECT_FALSE(t.lcn.empty()) << t.ts_id;
  }
  // One EIT schedule section of nine events, texts in ISO 8859-9.
  dvb::TableReader eit;
  FeedAll(eit, Load("fr-tnt-eit-schedule-snippet-2018.ts"));
  std::set<int> services = eit.EitServices();
  ASSERT_EQ(services.size(), 1u);
  int sid = *services.begin();
  EXPECT_TRUE(eit.HasSchedule(sid));
  EXPECT_EQ(eit.Events(sid).size(), 9u);
  // The Astra extract: 9 packets with the transport error flag; the rest
  // of its EIT present/following still reads.
  dvb::TableReader astra;
  FeedAll(astra, Load("fr-sat-astra-eit-pf-2017.ts"));
  EXPECT_TRUE(astra.PatComplete());
  EXPECT_GE(astra.EitServices().size(), 5u);
}

// --- Sections built by hand -------------------------------------------------

std::vector<uint8_t> PatBody(const std::vector<std::pair<int, int>>& programs) {
  std::vector<uint8_t> b;
  for (auto& p : programs) {
    b.push_back(static_cast<uint8_t>(p.first >> 8));
    b.push_back(static_cast<uint8_t>(p.first));
    b.push_back(static_cast<uint8_t>(0xE0 | (p.second >> 8)));
    b.push_back(static_cast<uint8_t>(p.second));
  }
  return b;
}

// EIT header after the common part, no events.
std::vector<uint8_t> EitBody(int segment_last, int last_table_id) {
  return {0x12, 0x34, 0x00, 0x01, static_cast<uint8_t>(segment_last),
          static_cast<uint8_t>(last_table_id)};
}

TEST(DvbTables, NewestVersionWinsAndNextVersionWaits) {
  dvb::TableReader r;
  int cc = 0;
  auto feed = [&](const std::vector<uint8_t>& sec) {
    std::vector<uint8_t> ts = dvbt::Packetize(0, sec, &cc);
    r.FeedPackets(ts.data(), ts.size() / 188);
  };
  feed(dvbt::Section(0x00, 7, 3, 0, 0, PatBody({{1, 0x100}})));
  ASSERT_TRUE(r.PatComplete());
  EXPECT_EQ(r.Programs(), (std::map<int, int>{{1, 0x100}}));
  // Announced but not yet in force: ignored.
  feed(dvbt::Section(0x00, 7, 4, 0, 0, PatBody({{2, 0x200}}), false));
  EXPECT_EQ(r.Programs(), (std::map<int, int>{{1, 0x100}}));
  // In force: replaces the old version, even with a lower number (wrap).
  feed(dvbt::Section(0x00, 7, 4, 0, 0, PatBody({{2, 0x200}})));
  EXPECT_EQ(r.Programs(), (std::map<int, int>{{2, 0x200}}));
  feed(dvbt::Section(0x00, 7, 0, 0, 0, PatBody({{3, 0x300}})));
  EXPECT_EQ(r.Programs(), (std::map<int, int>{{3, 0x300}}));
  // Two sections: incomplete until both are there.
  feed(dvbt::Section(0x00, 7, 1, 0, 1, PatBody({{4, 0x400}})));
  EXPECT_FALSE(r.PatComplete());
  feed(dvbt::Section(0x00, 7, 1, 1, 1, PatBody({{5, 0x500}})));
  ASSERT_TRUE(r.PatComplete());
  EXPECT_EQ(r.Programs(), (std::map<int, int>{{4, 0x400}, {5, 0x500}}));
}

TEST(DvbTables, ScheduleCompleteWhenEverySegmentAndTableArrived) {
  struct Sec {
    int table_id, number, last, segment_last, last_table_id;
  };
  struct Case {
    const char* what;
    std::vector<Sec> sections;
    bool complete;
  };
  const Case cases[] = {
      {"one section", {{0x50, 0, 0, 0, 0x50}}, true},
      {"two segments, each one section long", {{0x50, 0, 8, 0, 0x50}, {0x50, 8, 8, 8, 0x50}}, true},
      {"second segment missing", {{0x50, 0, 8, 0, 0x50}}, false},
      {"segment of three with its middle missing",
       {{0x50, 0, 2, 2, 0x50}, {0x50, 2, 2, 2, 0x50}}, false},
      {"segment of three whole", {{0x50, 0, 2, 2, 0x50}, {0x50, 1, 2, 2, 0x50}, {0x50, 2, 2, 2, 0x50}}, true},
      {"second table announced, not sent", {{0x50, 0, 0, 0, 0x51}}, false},
      {"second table sent", {{0x50, 0, 0, 0, 0x51}, {0x51, 0, 0, 0, 0x51}}, true},
  };
  for (const Case& c : cases) {
    dvb::TableReader r;
    int cc = 0;
    for (const Sec& s : c.sections) {
      std::vector<uint8_t> ts = dvbt::Packetize(
          0x12, dvbt::Section(s.table_id, 77, 1, s.number, s.last, EitBody(s.segment_last, s.last_table_id)),
          &cc);
      r.FeedPackets(ts.data(), ts.size() / 188);
    }
    EXPECT_TRUE(r.HasSchedule(77)) << c.what;
    EXPECT_EQ(r.ScheduleComplete(77), c.complete) << c.what;
    EXPECT_EQ(r.EitSeenComplete(), c.complete) << c.what;
  }
}

// An event's kind travels in the content descriptor (tag 0x54): pairs of a
// nibble byte (level 1 high, level 2 low) and a user byte.  Built with the
// standard's bytes: "Film" is 0x1_, "sports" 0x4_.
TEST(DvbTables, ContentDescriptorGivesTheEventsKind) {
  struct Case {
    const char* what;
    std::vector<uint8_t> descriptors;
    std::vector<int> content;
  };
  const std::vector<uint8_t> name = {0x4D, 8, 'e', 'n', 'g', 3, 'F', 'i', 'l', 0};
  auto with = [&](std::vector<uint8_t> more) {
    std::vector<uint8_t> d = name;
    d.insert(d.end(), more.begin(), more.end());
    return d;
  };
  const Case cases[] = {
      {"film (0x10), then athletics (0x43)", with({0x54, 4, 0x10, 0x00, 0x43, 0x07}), {0x10, 0x43}},
      {"no content descriptor", name, {}},
      {"a pair cut short keeps the whole ones", with({0x54, 3, 0x20, 0xFF, 0x30}), {0x20}},
  };
  for (const Case& c : cases) {
    // One event: id 1, 2024-03-14 12:00:00 UTC (MJD 60383), 01:30:00,
    // running, the descriptors.
    std::vector<uint8_t> body = EitBody(0, 0x50);
    const std::vector<uint8_t> head = {0x00, 0x01, 0xEB, 0xDF, 0x12, 0x00, 0x00, 0x01, 0x30, 0x00};
    body.insert(body.end(), head.begin(), head.end());
    body.push_back(static_cast<uint8_t>(0x80 | (c.descriptors.size() >> 8)));
    body.push_back(static_cast<uint8_t>(c.descriptors.size()));
    body.insert(body.end(), c.descriptors.begin(), c.descriptors.end());
    dvb::TableReader r;
    int cc = 0;
    std::vector<uint8_t> ts = dvbt::Packetize(0x12, dvbt::Section(0x50, 77, 1, 0, 0, body), &cc);
    r.FeedPackets(ts.data(), ts.size() / 188);
    std::vector<dvb::Event> events = r.Events(77);
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].start, 1710417600) << c.what;
    EXPECT_EQ(events[0].duration, 5400) << c.what;
    EXPECT_EQ(events[0].content, c.content) << c.what;
  }
}

TEST(DvbTables, DamagedSectionsAreDropped) {
  std::vector<uint8_t> good = dvbt::Section(0x00, 7, 1, 0, 0, PatBody({{1, 0x100}}));
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;  // on the packets
  };
  const Case cases[] = {
      {"bad CRC", [](std::vector<uint8_t>& p) { p[4 + 1 + 9] ^= 0x01; }},
      {"transport error flag", [](std::vector<uint8_t>& p) { p[1] |= 0x80; }},
      {"section length past the packet, nothing follows",
       [](std::vector<uint8_t>& p) { p[4 + 1 + 1] = 0xB3; p[4 + 1 + 2] = 0xFF; }},
      {"section number above the last one", [](std::vector<uint8_t>& p) {
         p[4 + 1 + 6] = 1;  // the CRC no longer fits either: both must hold
       }},
      {"no sync byte", [](std::vector<uint8_t>& p) { p[0] = 0x46; }},
      {"scrambled", [](std::vector<uint8_t>& p) { p[3] |= 0x80; }},
      // An adaptation field of 232 bytes in a 188-byte packet (found by
      // fuzzing: libdvbpsi read past the packet).
      {"adaptation field longer than the packet",
       [](std::vector<uint8_t>& p) { p[3] |= 0x30; p[4] = 0xE8; }},
      {"adaptation field filling the packet, payload flagged",
       [](std::vector<uint8_t>& p) { p[3] |= 0x30; p[4] = 183; }},
      {"section pointer past the packet", [](std::vector<uint8_t>& p) { p[4] = 0xC0; }},
  };
  for (const Case& c : cases) {
    dvb::TableReader r;
    int cc = 0;
    std::vector<uint8_t> ts = dvbt::Packetize(0, good, &cc);
    c.damage(ts);
    GuardedFeed guarded;
    ASSERT_TRUE(guarded.ok());
    guarded.Feed(r, ts);
    EXPECT_FALSE(r.PatComplete()) << c.what;
    EXPECT_TRUE(r.Programs().empty()) << c.what;
    // The same section intact afterwards still reads.
    ts = dvbt::Packetize(0, good, &cc);
    r.FeedPackets(ts.data(), ts.size() / 188);
    EXPECT_TRUE(r.PatComplete()) << c.what;
  }
}

TEST(DvbTables, RandomBytesAndCutCapturesNeverCrash) {
  NEED_SAMPLES();
  std::vector<uint8_t> ts = Load("it-rai-mux-dvbt-2022.ts");
  std::mt19937 rng(1234);
  // Random bytes inside packets (the sync byte kept so they reach the
  // reader), then the capture cut at an odd place.
  std::vector<uint8_t> noisy = ts;
  for (size_t i = 0; i < noisy.size(); i += 188)
    for (int k = 0; k < 3; ++k) noisy[i + 1 + rng() % 187] = static_cast<uint8_t>(rng());
  dvb::TableReader r;
  FeedAll(r, noisy);
  for (const dvb::ServiceInfo& s : r.Services()) EXPECT_LT(s.name.size(), 256u);
  dvb::TableReader cut;
  cut.FeedPackets(ts.data() + 1000 * 188, 2);
  EXPECT_FALSE(cut.PatComplete());
  std::vector<uint8_t> garbage(188 * 500);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(rng());
  for (size_t i = 0; i < garbage.size(); i += 188) garbage[i] = 0x47;
  dvb::TableReader g;
  FeedAll(g, garbage);
  EXPECT_FALSE(g.PatComplete());
}

}  // namespace
