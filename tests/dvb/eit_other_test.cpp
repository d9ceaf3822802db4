// EIT "other": the guide one multiplex carries for the services of others.
// Sections are built by hand with the standard's layout (table ids 0x4F and
// 0x60-0x6F, transport stream and original network in the EIT header, the
// NIT's terrestrial delivery descriptor); a guide update over hand-built
// multiplexes shows which it tunes and what it writes.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dvb_support.h"
#include "platform/common/jsonx.h"
#include "receiver/dvb/jobs.h"
#include "receiver/dvb/tables.h"
#include "tests/support/harness.h"

namespace {

constexpr int kOnid = 0x2211;

// 2024-03-14 (MJD 60383 = 0xEBDF) at `hour` UTC, as the EIT codes it.
long long Utc(int hour) { return 1710374400LL + hour * 3600; }

// One event: id, start at `hour`:00 UTC of 2024-03-14, one hour, a short
// event descriptor ("eng", the name, no text).
std::vector<uint8_t> Event(int id, int hour, const std::string& name) {
  std::vector<uint8_t> d = {0x4D, static_cast<uint8_t>(5 + name.size()), 'e', 'n', 'g',
                            static_cast<uint8_t>(name.size())};
  d.insert(d.end(), name.begin(), name.end());
  d.push_back(0);
  std::vector<uint8_t> e = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0xEB, 0xDF,
                            static_cast<uint8_t>((hour / 10) << 4 | hour % 10), 0x00, 0x00,
                            0x01, 0x00, 0x00,
                            static_cast<uint8_t>(0x80 | (d.size() >> 8)), static_cast<uint8_t>(d.size())};
  e.insert(e.end(), d.begin(), d.end());
  return e;
}

// An EIT section: the header after the common part (transport stream,
// original network, segment_last_section_number, last_table_id), then events.
std::vector<uint8_t> Eit(int table_id, int sid, int ts_id, int number, int last, int segment_last,
                         int last_table_id, const std::vector<std::vector<uint8_t>>& events = {},
                         int version = 1) {
  std::vector<uint8_t> body = {static_cast<uint8_t>(ts_id >> 8), static_cast<uint8_t>(ts_id),
                               static_cast<uint8_t>(kOnid >> 8), static_cast<uint8_t>(kOnid),
                               static_cast<uint8_t>(segment_last), static_cast<uint8_t>(last_table_id)};
  for (const auto& e : events) body.insert(body.end(), e.begin(), e.end());
  return dvbt::Section(table_id, sid, version, number, last, body);
}

// SDT actual of transport stream `ts_id`: each service with EIT schedule
// and present/following flags set, no descriptors.
std::vector<uint8_t> Sdt(int ts_id, const std::vector<int>& sids) {
  std::vector<uint8_t> body = {static_cast<uint8_t>(kOnid >> 8), static_cast<uint8_t>(kOnid), 0xFF};
  for (int sid : sids) {
    std::vector<uint8_t> s = {static_cast<uint8_t>(sid >> 8), static_cast<uint8_t>(sid), 0xFF, 0x80, 0x00};
    body.insert(body.end(), s.begin(), s.end());
  }
  return dvbt::Section(0x42, ts_id, 1, 0, 0, body);
}

// NIT actual: transport streams with a terrestrial delivery descriptor
// (centre frequency in 10 Hz units, 8 MHz, the rest as a transmitter
// would fill it) and, when `also` is given, a frequency list descriptor
// (0x62, coding type 11: terrestrial) naming the others it is sent on.
struct NitStream {
  int ts_id;
  long long frequency;
  std::vector<long long> also = {};
};
std::vector<uint8_t> Nit(const std::vector<NitStream>& streams) {
  auto be32 = [](std::vector<uint8_t>* v, long long hz) {
    uint32_t f = static_cast<uint32_t>(hz / 10);
    v->insert(v->end(), {static_cast<uint8_t>(f >> 24), static_cast<uint8_t>(f >> 16),
                         static_cast<uint8_t>(f >> 8), static_cast<uint8_t>(f)});
  };
  std::vector<uint8_t> loop;
  for (const NitStream& s : streams) {
    std::vector<uint8_t> d = {0x5A, 11};
    be32(&d, s.frequency);
    d.insert(d.end(), {0x1F, 0x41, s.also.empty() ? uint8_t(0x1A) : uint8_t(0x1B), 0xFF, 0xFF, 0xFF, 0xFF});
    if (!s.also.empty()) {
      d.insert(d.end(), {0x62, static_cast<uint8_t>(1 + 4 * s.also.size()), 0xFF});
      for (long long hz : s.also) be32(&d, hz);
    }
    std::vector<uint8_t> ts = {static_cast<uint8_t>(s.ts_id >> 8), static_cast<uint8_t>(s.ts_id),
                               static_cast<uint8_t>(kOnid >> 8), static_cast<uint8_t>(kOnid),
                               static_cast<uint8_t>(0xF0 | (d.size() >> 8)), static_cast<uint8_t>(d.size())};
    ts.insert(ts.end(), d.begin(), d.end());
    loop.insert(loop.end(), ts.begin(), ts.end());
  }
  std::vector<uint8_t> body = {0xF0, 0x00, static_cast<uint8_t>(0xF0 | (loop.size() >> 8)),
                               static_cast<uint8_t>(loop.size())};
  body.insert(body.end(), loop.begin(), loop.end());
  return dvbt::Section(0x40, 0x3001, 1, 0, 0, body);
}

struct Feeder {
  std::map<int, int> cc;
  std::vector<uint8_t> ts;
  void Add(int pid, const std::vector<uint8_t>& section) {
    std::vector<uint8_t> p = dvbt::Packetize(pid, section, &cc[pid]);
    ts.insert(ts.end(), p.begin(), p.end());
  }
};

std::vector<std::string> Names(const std::vector<dvb::Event>& events) {
  std::vector<std::string> out;
  for (const dvb::Event& e : events) out.push_back(e.name);
  return out;
}

// The other tables are kept per (original network, transport stream,
// service): the same service id on this multiplex and on two others are
// three guides.
TEST(EitOther, KeptApartFromActualAndPerTransportStream) {
  Feeder f;
  f.Add(0x12, Eit(0x4E, 77, 0x0101, 0, 1, 1, 0x4E, {Event(1, 12, "Here")}));
  f.Add(0x12, Eit(0x4F, 77, 0x0202, 0, 1, 1, 0x4F, {Event(2, 12, "Two now")}));
  f.Add(0x12, Eit(0x4F, 77, 0x0202, 1, 1, 1, 0x4F, {Event(3, 13, "Two next")}));
  f.Add(0x12, Eit(0x60, 77, 0x0303, 0, 0, 0, 0x60, {Event(4, 14, "Three later"), Event(5, 12, "Three now")}));
  dvb::TableReader r;
  r.FeedPackets(f.ts.data(), f.ts.size() / 188);

  EXPECT_EQ(Names(r.Events(77)), std::vector<std::string>{"Here"});
  EXPECT_FALSE(r.HasSchedule(77)) << "a schedule other is not this multiplex's own";
  const dvb::ServiceRef two{kOnid, 0x0202, 77}, three{kOnid, 0x0303, 77};
  EXPECT_EQ(r.OtherEitServices(), (std::vector<dvb::ServiceRef>{two, three}));
  EXPECT_EQ(Names(r.OtherEvents(two)), (std::vector<std::string>{"Two now", "Two next"}));
  std::vector<dvb::Event> later = r.OtherEvents(three);
  ASSERT_EQ(Names(later), (std::vector<std::string>{"Three now", "Three later"})) << "start order";
  EXPECT_EQ(later[0].start, Utc(12));
  EXPECT_EQ(later[0].duration, 3600);
  EXPECT_TRUE(r.OtherPresentFollowingComplete(two));
  EXPECT_FALSE(r.HasOtherSchedule(two));
  EXPECT_FALSE(r.HasOtherPresentFollowing(three));
  EXPECT_TRUE(r.OtherScheduleComplete(three));
  EXPECT_TRUE(r.OtherEvents({kOnid + 1, 0x0202, 77}).empty()) << "another network's service";
}

// Complete as the actual tables are: every section up to last_section_
// number, within each segment up to its segment_last_section_number, every
// table up to last_table_id.
TEST(EitOther, CompleteWhenEverySectionOfEverySegmentAndTableArrived) {
  struct Sec {
    int table_id, number, last, segment_last, last_table_id;
  };
  struct Case {
    const char* what;
    std::vector<Sec> sections;
    bool pf_complete, schedule_complete;
  };
  const Case cases[] = {
      {"present and following", {{0x4F, 0, 1, 1, 0x4F}, {0x4F, 1, 1, 1, 0x4F}}, true, false},
      {"following missing", {{0x4F, 0, 1, 1, 0x4F}}, false, false},
      {"schedule of one section", {{0x60, 0, 0, 0, 0x60}}, false, true},
      {"two segments, the second missing", {{0x60, 0, 8, 0, 0x60}}, false, false},
      {"two segments", {{0x60, 0, 8, 0, 0x60}, {0x60, 8, 8, 8, 0x60}}, false, true},
      {"segment of three without its middle", {{0x60, 0, 2, 2, 0x60}, {0x60, 2, 2, 2, 0x60}}, false, false},
      {"second table announced, not sent", {{0x60, 0, 0, 0, 0x61}}, false, false},
      {"both tables and p/f",
       {{0x60, 0, 0, 0, 0x61}, {0x61, 0, 0, 0, 0x61}, {0x4F, 0, 1, 1, 0x4F}, {0x4F, 1, 1, 1, 0x4F}},
       true, true},
  };
  const dvb::ServiceRef ref{kOnid, 0x0202, 77};
  for (const Case& c : cases) {
    Feeder f;
    for (const Sec& s : c.sections)
      f.Add(0x12, Eit(s.table_id, 77, 0x0202, s.number, s.last, s.segment_last, s.last_table_id));
    dvb::TableReader r;
    r.FeedPackets(f.ts.data(), f.ts.size() / 188);
    EXPECT_EQ(r.OtherPresentFollowingComplete(ref), c.pf_complete) << c.what;
    EXPECT_EQ(r.OtherScheduleComplete(ref), c.schedule_complete) << c.what;
    EXPECT_FALSE(r.PresentFollowingComplete(77)) << c.what;
    EXPECT_FALSE(r.ScheduleComplete(77)) << c.what;
  }
}

// The Italian capture carries EIT present/following other; dvbinfo shows
// the table of service 8583 on transport stream 4 of network 318.
TEST(EitOther, ItalianCaptureHoldsTheOtherTableDvbinfoShows) {
  if (dvbt::SamplesDir().empty()) GTEST_SKIP() << "shared/dvb-samples not found";
  std::string ts = dvbt::ReadAll(dvbt::Sample("it-rai-mux-dvbt-2022.ts"));
  dvb::TableReader r;
  r.FeedPackets(reinterpret_cast<const uint8_t*>(ts.data()), ts.size() / 188);
  std::vector<dvb::ServiceRef> seen = r.OtherEitServices();
  EXPECT_NE(std::find(seen.begin(), seen.end(), dvb::ServiceRef{318, 4, 8583}), seen.end());
  for (const dvb::ServiceRef& s : seen) EXPECT_NE(s.ts_id, 18432) << "its own stream is actual";
}

// --- The guide update over hand-built multiplexes ----------------------------

std::string Line(const std::string& title, long long freq, int sid) {
  return title + ":" + std::to_string(freq) +
         ":INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_AUTO:QAM_64:TRANSMISSION_MODE_8K:"
         "GUARD_INTERVAL_1_4:HIERARCHY_NONE:0:0:" + std::to_string(sid) + "\n";
}

// Three multiplexes A (506 MHz), B (522 MHz) and C (570 MHz).  A's NIT
// places B at 522 MHz (the list has it 166 kHz off) and C at 570 MHz; A
// sends the complete other guide of B's service, and of C's only present/
// following (unless `c_schedule`).  With `b_elsewhere` the NIT gives B
// another transmitter's frequency and ours only in its frequency list.  B and C send their own guides under other names, so a file
// shows where it came from.
dvbt::Air ThreeMultiplexes(bool c_schedule = false, bool b_elsewhere = false) {
  dvbt::Air air;
  Feeder a;
  if (b_elsewhere)  // B's entry names another transmitter first, ours in its frequency list
    a.Add(0x10, Nit({{1, 506000000}, {2, 650000000, {650000000, 522000000}}, {3, 570000000}}));
  else
    a.Add(0x10, Nit({{1, 506000000}, {2, 522000000}, {3, 570000000}}));
  a.Add(0x11, Sdt(1, {10}));
  a.Add(0x12, Eit(0x4E, 10, 1, 0, 1, 1, 0x4E, {Event(1, 12, "A now")}));
  a.Add(0x12, Eit(0x4E, 10, 1, 1, 1, 1, 0x4E, {Event(2, 13, "A next")}));
  a.Add(0x12, Eit(0x50, 10, 1, 0, 0, 0, 0x50, {Event(3, 14, "A later")}));
  a.Add(0x12, Eit(0x4F, 20, 2, 0, 1, 1, 0x4F, {Event(1, 12, "B now")}));
  a.Add(0x12, Eit(0x4F, 20, 2, 1, 1, 1, 0x4F, {Event(2, 13, "B next")}));
  a.Add(0x12, Eit(0x60, 20, 2, 0, 8, 0, 0x61, {Event(3, 14, "B later")}));
  a.Add(0x12, Eit(0x60, 20, 2, 8, 8, 8, 0x61, {Event(4, 15, "B later still")}));
  a.Add(0x12, Eit(0x61, 20, 2, 0, 0, 0, 0x61, {Event(5, 16, "B next days")}));
  a.Add(0x12, Eit(0x4F, 30, 3, 0, 1, 1, 0x4F, {Event(1, 12, "C now, elsewhere")}));
  a.Add(0x12, Eit(0x4F, 30, 3, 1, 1, 1, 0x4F, {Event(2, 13, "C next, elsewhere")}));
  if (c_schedule) a.Add(0x12, Eit(0x60, 30, 3, 0, 0, 0, 0x60, {Event(3, 14, "C later, elsewhere")}));
  air.muxes[506000000] = a.ts;
  for (int k : {2, 3}) {
    Feeder m;
    int sid = k * 10;
    std::string own = k == 2 ? "B" : "C";
    m.Add(0x11, Sdt(k, {sid}));
    m.Add(0x12, Eit(0x4E, sid, k, 0, 1, 1, 0x4E, {Event(1, 12, own + " own now")}));
    m.Add(0x12, Eit(0x4E, sid, k, 1, 1, 1, 0x4E, {Event(2, 13, own + " own next")}));
    m.Add(0x12, Eit(0x50, sid, k, 0, 0, 0, 0x50, {Event(3, 14, own + " own later")}));
    air.muxes[k == 2 ? 522166000 : 570000000] = m.ts;
  }
  return air;
}

std::vector<std::string> GuideNames(th::TempRoot& root, const std::string& id) {
  Json::Value doc;
  std::vector<std::string> out;
  if (!jsonx::Parse(root.read("/EPG/epg." + id), doc)) return {"(no guide file)"};
  const Json::Value& ev = jsonx::Get(doc, "eventdata");
  for (Json::ArrayIndex i = 0; i < jsonx::Size(ev); ++i) out.push_back(jsonx::StrAt(ev[i], "event_name"));
  return out;
}

TEST(EitOther, GuideUpdateLeavesAMultiplexCompleteFromOthersUntuned) {
  struct Case {
    const char* what;
    bool use_other;
    bool b_elsewhere;
    std::string list;
    std::vector<long long> tuned;
    std::map<std::string, std::vector<std::string>> guides;
  };
  const std::string abc =
      Line("A", 506000000, 10) + Line("B", 522166000, 20) + Line("C", 570000000, 30);
  const std::vector<std::string> a = {"A now", "A next", "A later"};
  const std::vector<std::string> b_other = {"B now", "B next", "B later", "B later still", "B next days"};
  const std::vector<std::string> b_own = {"B own now", "B own next", "B own later"};
  const std::vector<std::string> c_own = {"C own now", "C own next", "C own later"};
  const Case cases[] = {
      {"B's guide complete from A: B not tuned; C's other lacks a schedule: tuned",
       true, false, abc, {506000000, 570000000},
       {{"10@506000000", a}, {"20@522166000", b_other}, {"30@570000000", c_own}}},
      {"B found through the frequency list of its NIT entry",
       true, true, abc, {506000000, 570000000},
       {{"10@506000000", a}, {"20@522166000", b_other}, {"30@570000000", c_own}}},
      {"without EIT other every multiplex is tuned",
       false, false, abc, {506000000, 522166000, 570000000},
       {{"10@506000000", a}, {"20@522166000", b_own}, {"30@570000000", c_own}}},
      {"a listed channel of B that A says nothing of: B is tuned",
       true, false, abc + Line("B2", 522166000, 21), {506000000, 522166000, 570000000},
       {{"10@506000000", a}, {"20@522166000", b_own}, {"30@570000000", c_own}}},
      {"B first: A's other tables come too late to spare anything",
       true, false, Line("B", 522166000, 20) + Line("A", 506000000, 10), {522166000, 506000000},
       {{"10@506000000", a}, {"20@522166000", b_own}}},
  };
  for (const Case& c : cases) {
    th::TempRoot root;
    dvbt::Air air = ThreeMultiplexes(false, c.b_elsewhere);
    dvb::GuideJob job;
    job.channel_list = c.list;
    job.guide_dir = root.at("/EPG");
    job.now = static_cast<time_t>(Utc(0));
    job.use_other = c.use_other;
    job.options.tables_deadline = std::chrono::milliseconds(30000);  // never reached: tables complete
    std::vector<std::string> log;
    job.log = [&](const std::string& l) { log.push_back(l); };
    int files = 0;
    std::string err;
    ASSERT_EQ(dvb::RunGuide(air, job, &files, &err), dvb::kJobDone) << c.what << ": " << err;
    EXPECT_EQ(air.tuned, c.tuned) << c.what;
    for (const auto& g : c.guides) EXPECT_EQ(GuideNames(root, g.first), g.second) << c.what << " " << g.first;
    EXPECT_EQ(files, static_cast<int>(c.guides.size())) << c.what;
  }
}

// A channel of a multiplex without lock gets the complete guide another
// multiplex sent; one without such a guide keeps no file.
TEST(EitOther, ChannelOfAMultiplexWithoutLockGetsTheGuideOthersSent) {
  th::TempRoot root;
  dvbt::Air air = ThreeMultiplexes(true);
  air.muxes.erase(570000000);
  dvb::GuideJob job;
  job.channel_list = Line("A", 506000000, 10) + Line("C", 570000000, 30) + Line("C2", 570000000, 31);
  job.guide_dir = root.at("/EPG");
  job.now = static_cast<time_t>(Utc(0));
  job.options.tables_deadline = std::chrono::milliseconds(30000);
  int files = 0;
  std::string err;
  ASSERT_EQ(dvb::RunGuide(air, job, &files, &err), dvb::kJobDone) << err;
  EXPECT_EQ(air.tuned, (std::vector<long long>{506000000, 570000000}));
  EXPECT_EQ(GuideNames(root, "30@570000000"),
            (std::vector<std::string>{"C now, elsewhere", "C next, elsewhere", "C later, elsewhere"}));
  EXPECT_FALSE(root.exists("/EPG/epg.31@570000000"));
  EXPECT_EQ(files, 2);
}

// A compressed text met in EIT other is noted under the channel it belongs
// to: service 20 of B (522 MHz), not the service 20 A carries itself.
TEST(EitOther, CompressedTextOfAnotherMultiplexNotedUnderItsOwnChannel) {
  const std::string packed("\x1F\x01\x9C\x47\xA1", 5);  // selector 0x1F, then the broadcaster's code
  Feeder a;
  a.Add(0x10, Nit({{1, 506000000}, {2, 522000000}}));
  a.Add(0x11, Sdt(1, {20}));
  a.Add(0x12, Eit(0x4E, 20, 1, 0, 1, 1, 0x4E, {Event(1, 12, "A now")}));
  a.Add(0x12, Eit(0x4E, 20, 1, 1, 1, 1, 0x4E, {Event(2, 13, "A next")}));
  a.Add(0x12, Eit(0x50, 20, 1, 0, 0, 0, 0x50, {Event(3, 14, "A later")}));
  a.Add(0x12, Eit(0x4F, 20, 2, 0, 1, 1, 0x4F, {Event(1, 12, packed)}));
  a.Add(0x12, Eit(0x4F, 20, 2, 1, 1, 1, 0x4F, {Event(2, 13, "B next")}));
  Feeder b;
  b.Add(0x11, Sdt(2, {20}));
  b.Add(0x12, Eit(0x4E, 20, 2, 0, 1, 1, 0x4E, {Event(1, 12, "B own now")}));
  b.Add(0x12, Eit(0x4E, 20, 2, 1, 1, 1, 0x4E, {Event(2, 13, "B own next")}));
  b.Add(0x12, Eit(0x50, 20, 2, 0, 0, 0, 0x50, {Event(3, 14, "B own later")}));
  dvbt::Air air;
  air.muxes[506000000] = a.ts;
  air.muxes[522000000] = b.ts;
  th::TempRoot root;
  dvb::GuideJob job;
  job.channel_list = Line("A", 506000000, 20) + Line("B", 522000000, 20);
  job.guide_dir = root.at("/EPG");
  job.now = static_cast<time_t>(Utc(0));
  job.options.tables_deadline = std::chrono::milliseconds(30000);
  std::vector<std::string> notes;
  job.note = [&](const std::string& n) { notes.push_back(n); };
  int files = 0;
  std::string err;
  ASSERT_EQ(dvb::RunGuide(air, job, &files, &err), dvb::kJobDone) << err;
  ASSERT_EQ(notes.size(), 1u) << (notes.empty() ? "" : notes[0]);
  EXPECT_EQ(notes[0].rfind("channel 20@522000000: ", 0), 0u) << notes[0];
  EXPECT_EQ(GuideNames(root, "20@506000000"), (std::vector<std::string>{"A now", "A next", "A later"}));
}

}  // namespace

