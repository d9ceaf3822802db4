// Guides a broadcaster can make hostile: absurd BCD times, a schedule of
// thousands of events per service, a capture whose schedule is spread over
// more time than the guide deadline.  Sections are built by hand with the
// standard's EIT layout; expected times are worked out from the MJD formula
// and BCD by hand, not read back from our decoder.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dvb_support.h"
#include "platform/common/jsonx.h"
#include "receiver/dvb/file_frontend.h"
#include "receiver/dvb/jobs.h"
#include "tests/support/harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kTs = 7, kOnid = 0x2211, kSid = 701;
constexpr long long kFreq = 506000000;
// 2024-03-14 00:00 UTC is MJD 60383 = 0xEBDF.
constexpr long long kDay = 1710374400LL;
constexpr int kMjd = 0xEBDF;

uint8_t Bcd(int v) { return static_cast<uint8_t>((v / 10) << 4 | v % 10); }

// An event with its start (MJD, then hh mm ss as coded) and duration
// (three coded bytes) as given, and a short event descriptor naming it.
Bytes Event(int id, int mjd, const Bytes& hms, const Bytes& duration, const std::string& name) {
  Bytes d = {0x4D, static_cast<uint8_t>(5 + name.size()), 'e', 'n', 'g', static_cast<uint8_t>(name.size())};
  d.insert(d.end(), name.begin(), name.end());
  d.push_back(0);
  Bytes e = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(mjd >> 8),
             static_cast<uint8_t>(mjd)};
  e.insert(e.end(), hms.begin(), hms.end());
  e.insert(e.end(), duration.begin(), duration.end());
  e.push_back(static_cast<uint8_t>(0x80 | (d.size() >> 8)));
  e.push_back(static_cast<uint8_t>(d.size()));
  e.insert(e.end(), d.begin(), d.end());
  return e;
}

// A plain event of 2024-03-14 at `seconds` after midnight (may run into
// the next days), `length` seconds long, both within BCD's range.
Bytes PlainEvent(int id, long long seconds, int length, const std::string& name) {
  int mjd = kMjd + static_cast<int>(seconds / 86400);
  int s = static_cast<int>(seconds % 86400);
  return Event(id, mjd, {Bcd(s / 3600), Bcd(s / 60 % 60), Bcd(s % 60)},
               {Bcd(length / 3600), Bcd(length / 60 % 60), Bcd(length % 60)}, name);
}

// EIT schedule actual (table 0x50 only) section `number` of `last`.
Bytes Schedule(int number, int last, const std::vector<Bytes>& events) {
  int segment_last = std::min(number / 8 * 8 + 7, last);
  Bytes body = {kTs >> 8, kTs & 0xFF, kOnid >> 8, kOnid & 0xFF, static_cast<uint8_t>(segment_last), 0x50};
  for (const Bytes& e : events) body.insert(body.end(), e.begin(), e.end());
  return dvbt::Section(0x50, kSid, 1, number, last, body);
}

// PAT and SDT of the multiplex: one TV service that sends its EIT
// schedule (and no present/following).
dvbt::Mux Head() {
  dvbt::Mux m;
  m.Table(0x00, dvbt::PatSection(kTs, 1, {{kSid, 0x100}}));
  m.Table(0x100, dvbt::PmtSection(kSid, 1, 0x101, {{0x02, 0x101}}));
  Bytes sdt = {kOnid >> 8, kOnid & 0xFF, 0xFF, kSid >> 8, kSid & 0xFF, 0xFE, 0x80, 0x06,
               0x48, 0x04, 0x01, 0x00, 0x01, 'T'};
  m.Table(0x11, dvbt::Section(0x42, kTs, 1, 0, 0, sdt));
  return m;
}

std::string ListLine() {
  return "T:" + std::to_string(kFreq) +
         ":INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_AUTO:QAM_64:TRANSMISSION_MODE_8K:"
         "GUARD_INTERVAL_1_4:HIERARCHY_NONE:257:0:" + std::to_string(kSid) + "\n";
}

// Runs the grabber over `fe` and returns the channel's guide events.
Json::Value Grab(dvb::Frontend& fe, th::TempRoot& root, time_t now,
                 std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
  dvb::GuideJob job;
  job.channel_list = ListLine();
  job.guide_dir = root.at("/EPG");
  job.now = now;
  job.options.tables_deadline = deadline;
  int files = 0;
  std::string err;
  EXPECT_EQ(dvb::RunGuide(fe, job, &files, &err), dvb::kJobDone) << err;
  Json::Value doc;
  std::string path = "/EPG/epg." + std::to_string(kSid) + "@" + std::to_string(kFreq);
  if (!root.exists(path) || !jsonx::Parse(root.read(path), doc)) return Json::Value(Json::arrayValue);
  return doc["eventdata"];
}

// Absurd times never reach the guide: not a single event that could hold a
// tuner for days or that lies past 32-bit time; the plain neighbours stay.
TEST(HostileGuide, AbsurdTimesLeaveTheGuide) {
  const std::vector<Bytes> events = {
      Event(1, kMjd, {0x20, 0x00, 0x00}, {0x01, 0x00, 0x00}, "plain"),
      Event(2, kMjd, {0x20, 0x60, 0x00}, {0x00, 0x30, 0x00}, "minute 60"),
      Event(3, kMjd, {0x20, 0x00, 0x99}, {0x00, 0x30, 0x00}, "second 99"),
      Event(4, kMjd, {0x24, 0x00, 0x00}, {0x00, 0x30, 0x00}, "hour 24"),
      Event(5, kMjd, {0x21, 0x00, 0x00}, {0x99, 0x99, 0x99}, "lasts 99:99:99"),
      Event(6, kMjd, {0x21, 0x00, 0x00}, {0x99, 0x59, 0x59}, "lasts 99:59:59"),
      Event(7, kMjd, {0x21, 0x00, 0x00}, {0x24, 0x00, 0x01}, "a day and a second"),
      Event(8, kMjd, {0x22, 0x00, 0x00}, {0x24, 0x00, 0x00}, "a whole day"),
      Event(9, 0xFFFF, {0x00, 0x00, 0x00}, {0x01, 0x00, 0x00}, "MJD 65535"),
      // 2038-01-19 (MJD 65442 = 0xFFA2) 03:00:00 + 14:07 ends at 2^31 - 1.
      Event(10, 0xFFA2, {0x03, 0x00, 0x00}, {0x00, 0x14, 0x07}, "ends with 32-bit time"),
      Event(11, 0xFFA2, {0x03, 0x00, 0x00}, {0x00, 0x14, 0x08}, "ends after it"),
      Event(12, kMjd, {0x2A, 0x00, 0x00}, {0x00, 0x30, 0x00}, "hour not BCD"),
  };
  dvbt::Mux m = Head();
  m.Table(0x12, Schedule(0, 0, events));
  dvbt::Air air;
  air.muxes[kFreq] = m.ts;
  th::TempRoot root;
  Json::Value got = Grab(air, root, static_cast<time_t>(kDay));

  struct Want {
    const char* name;
    long long start;
    int duration;
  };
  const Want want[] = {
      {"plain", kDay + 20 * 3600, 3600},
      {"a whole day", kDay + 22 * 3600, 86400},
      {"ends with 32-bit time", 2147483647LL - 847, 847},
  };
  ASSERT_EQ(jsonx::Size(got), sizeof want / sizeof want[0]) << jsonx::Compact(got);
  for (Json::ArrayIndex i = 0; i < jsonx::Size(got); ++i) {
    EXPECT_EQ(jsonx::StrAt(got[i], "event_name"), want[i].name);
    EXPECT_EQ(jsonx::Int64At(got[i], "start_time"), want[i].start) << want[i].name;
    EXPECT_EQ(jsonx::Int64At(got[i], "duration"), want[i].duration) << want[i].name;
  }
}

// A schedule of 6,000 five-minute events of one service, its sections sent
// in shuffled order: the guide keeps the 4,096 nearest in time, that is
// the earliest of those not yet ended, in start order.
TEST(HostileGuide, HugeScheduleKeepsTheNearestEvents) {
  constexpr int kEvents = 6000, kPerSection = 30, kSections = kEvents / kPerSection;
  static_assert(kSections <= 256, "one table holds 256 sections");
  std::vector<int> order(kSections);
  for (int i = 0; i < kSections; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(25));
  dvbt::Mux m = Head();
  for (int sec : order) {
    std::vector<Bytes> events;
    for (int k = 0; k < kPerSection; ++k) {
      int id = sec * kPerSection + k;
      events.push_back(PlainEvent(id, id * 300LL, 300, "e" + std::to_string(id)));
    }
    m.Table(0x12, Schedule(sec, kSections - 1, events));
  }
  dvbt::Air air;
  air.muxes[kFreq] = m.ts;
  th::TempRoot root;
  // Events 0..999 have ended (event i ends at (i + 1) * 300 s).
  Json::Value got = Grab(air, root, static_cast<time_t>(kDay + 1000 * 300 + 1));
  ASSERT_EQ(jsonx::Size(got), dvb::kGuideEventsPerChannel);
  ASSERT_EQ(dvb::kGuideEventsPerChannel, 4096u);
  for (Json::ArrayIndex i = 0; i < jsonx::Size(got); ++i) {
    const int id = 1000 + static_cast<int>(i);
    ASSERT_EQ(jsonx::IntAt(got[i], "event_id"), id) << i;
    ASSERT_EQ(jsonx::Int64At(got[i], "start_time"), kDay + id * 300LL) << i;
  }
}

// A capture played at its own (here slow) rate whose schedule's last
// section lies at its end: the guide deadline passes long before, yet the
// grabber reads the capture once through and the guide is whole.
TEST(HostileGuide, CaptureLongerThanTheDeadlineIsReadOnceThrough) {
  dvbt::Mux m = Head();
  m.Table(0x12, Schedule(0, 1, {PlainEvent(1, 20 * 3600, 1800, "first")}));
  m.Es(0x101, 3000);
  m.Table(0x12, Schedule(1, 1, {PlainEvent(2, 21 * 3600, 1800, "last")}));
  th::TempRoot root;
  const std::string path = root.at("/capture.ts");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(m.ts.data()),
                                              static_cast<std::streamsize>(m.ts.size()));
  dvb::FileFrontend fe;
  ASSERT_TRUE(fe.Open(path, kFreq)) << fe.Error();
  // One pass lasts about two seconds, ten times the deadline.
  fe.SetRate(static_cast<double>(m.ts.size()) / 2.0);
  Json::Value got = Grab(fe, root, static_cast<time_t>(kDay), std::chrono::milliseconds(200));
  ASSERT_EQ(jsonx::Size(got), 2u) << jsonx::Compact(got);
  EXPECT_EQ(jsonx::StrAt(got[0], "event_name"), "first");
  EXPECT_EQ(jsonx::StrAt(got[1], "event_name"), "last");
}

}  // namespace
