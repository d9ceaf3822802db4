// The virtual broadcaster on air: what it transmits, decoded by other tools
// (ffprobe for programs and service names, dvbinfo for PAT, EIT and TDT/TOT)
// and, for the NIT that neither shows, by hand after the layout and CRC of
// the standard.  Expectations come from the definition and the calendar,
// never from our own decoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/common/clock.h"
#include "platform/common/jsonx.h"
#include "receiver/virtual/broadcast.h"
#include "receiver/virtual/proc.h"
#include "tests/support/harness.h"

namespace {

using std::chrono::milliseconds;

// Two services on one multiplex and a third elsewhere; an hourly pattern, so
// every event starts on the hour, of two kinds (0x14 a comedy, 0x91 about
// nature).
const char kDefinition[] = R"({"name": "Test Net", "cache_dir": ")" VIRTUAL_STREAM_CACHE R"(",
    "stream": {"seconds": 2, "width": 320, "height": 180},
    "programmes": [{"title": "Show on {channel}", "description": "About {date}", "duration": 3600,
                      "content": [20, 145]}],
    "multiplexes": [
      {"frequency": 514000000, "services": [
        {"service_id": 23701, "title": "B One", "provider": "Prov A"},
        {"service_id": 23702, "title": "B Two", "video": "mpeg2", "audio": "aac"}]},
      {"frequency": 530000000, "services": [{"service_id": 23703, "title": "B Three"}]}]})";

// MPEG-2 CRC-32 (polynomial 0x04C11DB7, no reflection): a whole section with
// its CRC sums to 0.
uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xffffffff;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint32_t(p[i]) << 24;
    for (int b = 0; b < 8; ++b) crc = crc & 0x80000000 ? crc << 1 ^ 0x04c11db7 : crc << 1;
  }
  return crc;
}

// Sections of one PID, put together from the packets as any demultiplexer
// does (pointer field, sections spanning packets).
std::vector<std::vector<uint8_t>> SectionsOn(const std::string& ts, int pid) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> cur;
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(ts.data()) + off;
    if (((p[1] & 0x1f) << 8 | p[2]) != pid || !(p[3] & 0x10)) continue;
    size_t at = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
    if (p[1] & 0x40) {
      at += 1 + p[at];
      cur.assign(p + at, p + 188);
    } else if (!cur.empty()) {
      cur.insert(cur.end(), p + at, p + 188);
    }
    if (cur.size() >= 3) {
      size_t len = 3 + ((cur[1] & 0x0f) << 8 | cur[2]);
      if (cur.size() >= len) {
        out.emplace_back(cur.begin(), cur.begin() + len);
        cur.clear();
      }
    }
  }
  return out;
}

// The standard's time: 16-bit Modified Julian Date, then hours, minutes and
// seconds in BCD.
time_t FromDvbTime(unsigned long long v) {
  auto bcd = [](unsigned x) { return (x >> 4) * 10 + (x & 15); };
  long long mjd = static_cast<long long>(v >> 24);
  return static_cast<time_t>((mjd - 40587) * 86400 + bcd(v >> 16 & 0xff) * 3600 +
                             bcd(v >> 8 & 0xff) * 60 + bcd(v & 0xff));
}
int FromBcdDuration(unsigned long v) {
  auto bcd = [](unsigned x) { return (x >> 4) * 10 + (x & 15); };
  return bcd(v >> 16 & 0xff) * 3600 + bcd(v >> 8 & 0xff) * 60 + bcd(v & 0xff);
}

struct DecodedEvent {
  int service = 0;
  int ts_id = 0;
  int last_table = 0;
  time_t start = 0;
  int duration = 0;
  std::string text;  // dvbinfo's rendering of the short event descriptor
  std::vector<std::string> kinds;  // each content descriptor entry, "category/sub category"
};

// dvbinfo's table summary: EIT events and TDT/TOT times.
struct Dvbinfo {
  std::vector<DecodedEvent> events;
  std::vector<time_t> utc_times;
  std::map<int, int> pat;  // program number -> PMT PID
};

Dvbinfo RunDvbinfo(const std::string& file) {
  // Its packet trace goes to standard error whatever the debug level.
  th::RunResult r = th::Run({"/bin/sh", "-c", "exec /usr/bin/dvbinfo -f \"$0\" -s table 2>/dev/null", file},
                            {}, milliseconds(60000));
  Dvbinfo d;
  std::istringstream in(r.out);
  std::string line;
  int service = 0, ts_id = 0, last_table = 0;
  DecodedEvent* ev = nullptr;
  while (std::getline(in, line)) {
    auto value = [&](const char* key) -> std::string {
      size_t k = line.find(key);
      if (k == std::string::npos) return "";
      size_t c = line.find(':', k);
      return c == std::string::npos ? "" : line.substr(c + 1);
    };
    if (line.find("Service id     :") != std::string::npos) service = std::atoi(value("Service id").c_str());
    if (line.find("Last Table id") != std::string::npos) last_table = std::atoi(value("Last Table id").c_str());
    if (line.find("Transport stream id :") != std::string::npos)
      ts_id = std::atoi(value("Transport stream id").c_str());
    if (line.find("| Event id:") != std::string::npos) {
      d.events.push_back({service, ts_id, last_table, 0, 0, "", {}});
      ev = &d.events.back();
    }
    if (ev && line.find("| Start time:") != std::string::npos)
      ev->start = FromDvbTime(std::strtoull(value("Start time").c_str(), nullptr, 10));
    if (ev && line.find("| Duration:") != std::string::npos)
      ev->duration = FromBcdDuration(std::strtoul(value("Duration").c_str(), nullptr, 10));
    if (ev && line.find("] 0x4d :") != std::string::npos) ev->text = line.substr(line.find("0x4d :") + 6);
    if (ev && line.find("\tcategory:") != std::string::npos) ev->kinds.push_back(value("category").substr(1));
    if (ev && !ev->kinds.empty() && line.find("\tsub category:") != std::string::npos)
      ev->kinds.back() += "/" + value("sub category").substr(1);
    if (line.find("UTC time") != std::string::npos)
      d.utc_times.push_back(FromDvbTime(std::strtoull(value("UTC time").c_str(), nullptr, 10)));
    size_t at = line.find(" @ pid: 0x");
    if (at != std::string::npos) {
      size_t bar = line.find('|');
      d.pat[std::atoi(line.substr(bar + 1, at - bar - 1).c_str())] =
          static_cast<int>(std::strtol(line.substr(at + 8).c_str(), nullptr, 16));
    }
  }
  return d;
}

class Broadcast : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(vproc::InitSignals());
    Json::Value doc;
    ASSERT_TRUE(jsonx::Parse(kDefinition, doc));
    std::string err;
    ASSERT_TRUE(vdvb::ParseAdapter(doc, &adapter_, &err)) << err;
  }
  void TearDown() override { ClockReset(); }

  // What the first multiplex transmits during `real` (wall clock), with the
  // receiver asking for `pids` (empty: all).
  std::string Receive(const std::vector<uint16_t>& pids, milliseconds real) {
    std::string err;
    std::unique_ptr<vdvb::Broadcaster> b = vdvb::Broadcaster::Open(adapter_, adapter_.multiplexes[0], &err);
    EXPECT_TRUE(b) << err;
    if (!b) return "";
    if (!pids.empty()) b->SetPids(pids);
    std::string ts;
    std::vector<uint8_t> buf(188 * 64);
    // A window, not a deadline: sanitizer builds lay the tables out slower.
    auto until = std::chrono::steady_clock::now() + th::Stretch(real);
    while (std::chrono::steady_clock::now() < until) {
      size_t n = b->Read(buf.data(), 64, milliseconds(50));
      ts.append(reinterpret_cast<const char*>(buf.data()), n * 188);
    }
    return ts;
  }

  std::string Save(const std::string& ts) {
    std::string path = root_.path() + "/air.ts";
    std::ofstream(path, std::ios::binary) << ts;
    return path;
  }

  vdvb::Adapter adapter_;
  th::TempRoot root_;
};

TEST_F(Broadcast, FfprobeSeesEveryServiceOfTheMultiplexWithItsNameProviderAndCodecs) {
  std::string ts = Receive({}, milliseconds(1500));
  ASSERT_GT(ts.size(), 188u * 100);
  th::RunResult r = th::Run({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                             "program=program_id:program_tags=service_name,service_provider:"
                             "stream=codec_name",
                             "-of", "compact", Save(ts)});
  ASSERT_EQ(r.status, 0);
  // The provider falls back to the adapter's name.
  for (const char* want : {"program_id=23701|tag:service_name=B One|tag:service_provider=Prov A",
                           "program_id=23702|tag:service_name=B Two|tag:service_provider=Test Net"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  EXPECT_EQ(r.out.find("23703"), std::string::npos) << "a service of another multiplex";
  // Each program with its own streams (no PID shared between them).
  size_t second = r.out.find("program_id=23702");
  ASSERT_NE(second, std::string::npos);
  std::string one = r.out.substr(0, second), two = r.out.substr(second);
  EXPECT_NE(one.find("codec_name=h264"), std::string::npos) << one;
  EXPECT_NE(one.find("codec_name=mp2"), std::string::npos) << one;
  EXPECT_NE(two.find("codec_name=mpeg2video"), std::string::npos) << two;
  EXPECT_NE(two.find("codec_name=aac"), std::string::npos) << two;
}

// The guide and the clock as a receiver gets them, with the clock seam
// shifted three days: present/following, seven days of schedule from the
// shifted UTC midnight, TDT and TOT near the shifted now.
TEST_F(Broadcast, EitAndTimeTablesFollowTheShiftedClock) {
  const long kShift = 3 * 86400 + 1234;
  ClockSetOffset(kShift);
  const time_t now = time(nullptr) + kShift;
  const time_t midnight = now - now % 86400;
  const time_t hour = now - now % 3600;
  // Table PIDs only: served in compressed time, several schedule rounds in
  // well under a second.
  std::string ts = Receive({0x00, 0x10, 0x11, 0x12, 0x14}, milliseconds(600));
  // The clock tables were sent somewhere between then and now; a slow
  // machine (or a sanitizer build) may take seconds to get the stream going.
  const time_t received = time(nullptr) + kShift;
  Dvbinfo d = RunDvbinfo(Save(ts));

  EXPECT_EQ(d.pat.size(), 3u);  // the NIT and two PMTs
  EXPECT_EQ(d.pat[0], 0x10);
  EXPECT_TRUE(d.pat.count(23701) && d.pat.count(23702));

  ASSERT_FALSE(d.utc_times.empty());
  for (time_t t : d.utc_times) {
    EXPECT_GE(t, now - 5) << t - now;
    EXPECT_LE(t, received + 5) << t - received;
  }

  for (int sid : {23701, 23702}) {
    const std::string title = sid == 23701 ? "Show on B One" : "Show on B Two";
    std::set<time_t> pf, schedule;
    for (const DecodedEvent& e : d.events) {
      if (e.service != sid) continue;
      EXPECT_EQ(e.duration, 3600);
      EXPECT_NE(e.text.find(title), std::string::npos) << e.text;
      EXPECT_EQ(e.kinds, (std::vector<std::string>{"Movie/Comedy", "Education/Nature"})) << e.text;
      if (e.last_table == 0x4e) pf.insert(e.start);
      if (e.last_table == 0x50 || e.last_table == 0x51) schedule.insert(e.start);
    }
    EXPECT_EQ(pf, (std::set<time_t>{hour, hour + 3600})) << sid;
    std::set<time_t> week;
    for (int h = 0; h < 7 * 24; ++h) week.insert(midnight + h * 3600);
    EXPECT_EQ(schedule, week) << sid;
  }
  // The description carries the local date of the programme.
  char date[16];
  struct tm tm;
  gmtime_r(&now, &tm);
  strftime(date, sizeof date, "%Y-%m-%d", &tm);
  bool dated = false;
  for (const DecodedEvent& e : d.events) dated = dated || e.text.find(std::string("About ") + date) != std::string::npos;
  EXPECT_TRUE(dated);
}

// EIT other: the first multiplex carries the guide of the second, under
// that multiplex's transport stream id (530), present/following (0x4F) and
// seven days of schedule (0x60, 0x61), as its own multiplex sends it.
TEST_F(Broadcast, EitOtherCarriesTheGuideOfTheOtherMultiplex) {
  const time_t now = time(nullptr);
  const time_t midnight = now - now % 86400;
  const time_t hour = now - now % 3600;
  // Table PIDs only, as a guide update asks: the other multiplexes' guide
  // is laid out for such a receiver.
  Dvbinfo d = RunDvbinfo(Save(Receive({0x00, 0x10, 0x11, 0x12, 0x14}, milliseconds(1200))));
  std::set<time_t> pf, schedule;
  std::set<int> ts_ids;
  for (const DecodedEvent& e : d.events) {
    if (e.service != 23703) continue;
    ts_ids.insert(e.ts_id);
    EXPECT_EQ(e.duration, 3600);
    EXPECT_NE(e.text.find("Show on B Three"), std::string::npos) << e.text;
    if (e.last_table == 0x4f) pf.insert(e.start);
    else if (e.last_table == 0x60 || e.last_table == 0x61) schedule.insert(e.start);
    else ADD_FAILURE() << "table " << e.last_table;
  }
  EXPECT_EQ(ts_ids, std::set<int>{530});
  // The hour may turn while receiving.
  const time_t later = time(nullptr) - time(nullptr) % 3600;
  EXPECT_TRUE(pf == (std::set<time_t>{hour, hour + 3600}) || pf == (std::set<time_t>{later, later + 3600}));
  std::set<time_t> week;
  for (int h = 0; h < 7 * 24; ++h) week.insert(midnight + h * 3600);
  EXPECT_EQ(schedule, week);
}

// The NIT, decoded after the standard's layout: a valid CRC, the network's
// name, the terrestrial delivery descriptor with the multiplex's frequency,
// and logical channel numbers counted through the whole definition; the
// network's other multiplex after it, as a receiver needs to place the
// services of EIT other.
TEST_F(Broadcast, NitCarriesTheFrequencyAndChannelNumbers) {
  std::string ts = Receive({0x10}, milliseconds(200));
  std::vector<std::vector<uint8_t>> nits = SectionsOn(ts, 0x10);
  ASSERT_FALSE(nits.empty());
  const std::vector<uint8_t>& s = nits[0];
  ASSERT_EQ(s[0], 0x40);  // NIT actual
  ASSERT_EQ(Crc32(s.data(), s.size()), 0u) << "bad CRC";
  size_t net_len = (s[8] & 0x0f) << 8 | s[9];
  std::string name;
  for (size_t i = 10; i < 10 + net_len; i += 2 + s[i + 1])
    if (s[i] == 0x40) name.assign(s.begin() + i + 2, s.begin() + i + 2 + s[i + 1]);
  EXPECT_EQ(name, "Test Net");
  size_t at = 10 + net_len + 2;  // transport_stream_loop_length
  const size_t end = s.size() - 4;
  std::vector<int> ts_ids;
  std::map<int, long long> freq;
  std::map<int, int> lcn;
  while (at + 6 <= end) {
    int ts = s[at] << 8 | s[at + 1];
    ts_ids.push_back(ts);
    EXPECT_EQ(s[at + 2] << 8 | s[at + 3], 8916) << "original network";
    size_t dlen = (s[at + 4] & 0x0f) << 8 | s[at + 5];
    ASSERT_LE(at + 6 + dlen, end);
    for (size_t i = at + 6; i < at + 6 + dlen; i += 2 + s[i + 1]) {
      const uint8_t* d = s.data() + i + 2;
      if (s[i] == 0x5a) freq[ts] = (static_cast<long long>(d[0]) << 24 | d[1] << 16 | d[2] << 8 | d[3]) * 10;
      if (s[i] == 0x83)
        for (int k = 0; k + 4 <= s[i + 1]; k += 4) lcn[d[k] << 8 | d[k + 1]] = (d[k + 2] & 3) << 8 | d[k + 3];
    }
    at += 6 + dlen;
  }
  EXPECT_EQ(ts_ids, (std::vector<int>{514, 530})) << "its own first";
  EXPECT_EQ(freq, (std::map<int, long long>{{514, 514000000}, {530, 530000000}}));
  EXPECT_EQ(lcn, (std::map<int, int>{{23701, 1}, {23702, 2}, {23703, 3}}));
}

// A viewer that tunes in gets the tables and a picture at once, and the
// loop's seam does not show: clocks keep rising across it.
TEST_F(Broadcast, StreamStartsWithTablesAndKeepsItsClocksAcrossTheLoop) {
  std::string ts = Receive({0x00, 0x1000, 0x100, 0x101}, milliseconds(2600));  // past the 2 s loop
  ASSERT_GT(ts.size(), 188u * 50);
  EXPECT_EQ(((ts[1] & 0x1f) << 8 | static_cast<uint8_t>(ts[2])), 0) << "PAT first";
  std::string path = Save(ts);
  th::RunResult r = th::Run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                             "packet=pts_time", "-of", "csv=p=0", path});
  ASSERT_EQ(r.status, 0);
  std::istringstream in(r.out);
  std::vector<double> pts;
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) pts.push_back(std::atof(l.c_str()));
  ASSERT_GT(pts.size(), 50u);
  std::sort(pts.begin(), pts.end());
  EXPECT_GT(pts.back() - pts.front(), 2.2) << "the second round did not continue the first";
  // A receiver starved of CPU may miss a few frames (0.04 s each); a seam
  // that restarted the clocks would leave a gap of the loop's length.
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_LT(pts[i] - pts[i - 1], 0.5) << "gap at " << pts[i];
}

}  // namespace
