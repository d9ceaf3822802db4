// The virtual broadcaster's guide: seven local days laid out from the
// pattern, in the file format the daemon's guide reader takes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "platform/common/jsonx.h"
#include "receiver/virtual/guide.h"

namespace {

// tm_isdst = -1 lets mktime decide from the zone whether daylight time applies, so times on both
// sides of the clock change come out right.
time_t Local(int y, int mon, int d, int h, int mi) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

class Guide : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone is fixed before tzset so that Local and the guide's local days both follow the
    // Berlin clock change in late March.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    std::string err;
    Json::Value doc;
    // The pattern lasts 5 h + 7 h = 12 h, so it repeats twice in an ordinary day and gives four
    // events per day; {channel} and {date} are filled per service and per day.
    ASSERT_TRUE(jsonx::Parse(R"({
        "programmes": [{"title": "Early {channel}", "description": "On {date}", "duration": 18000},
                       {"title": "Late", "description": "", "duration": 25200}],
        "multiplexes": [{"frequency": 506000000, "services": [{"service_id": 7, "title": "Seven"}]}]})",
                             doc));
    ASSERT_TRUE(vdvb::ParseAdapter(doc, &adapter_, &err)) << err;
  }
  vdvb::Adapter adapter_;
};

// The week holds the night the clocks go forward (29 March 2026).
TEST_F(Guide, SevenContiguousDaysFromLocalMidnightAcrossAClockChange) {
  const vdvb::Service& s = adapter_.multiplexes[0].services[0];
  // Asked at 15:00 on 28 March, the guide is still expected to start at that day's local midnight.
  Json::Value doc = vdvb::GuideDocument(adapter_, s, 7, 506166000, Local(2026, 3, 28, 15, 0), 7);
  EXPECT_EQ(jsonx::StrAt(doc, "unique_id"), "7@506166000");
  const Json::Value& ev = jsonx::Get(doc, "eventdata");
  ASSERT_TRUE(ev.isArray());
  // Seven days times four events, the 23-hour day included.
  ASSERT_EQ(ev.size(), 7u * 4u);

  std::set<int> ids;
  for (Json::ArrayIndex i = 0; i < ev.size(); ++i) {
    const Json::Value& e = ev[i];
    for (const char* k : {"start_time", "duration", "event_id"}) EXPECT_TRUE(jsonx::IsInt(jsonx::Get(e, k))) << k;
    EXPECT_TRUE(jsonx::Get(e, "event_name").isString());
    EXPECT_TRUE(jsonx::Get(e, "text_name").isString());
    EXPECT_TRUE(jsonx::Get(e, "finalprogram").isBool());
    EXPECT_TRUE(ids.insert(jsonx::IntAt(e, "event_id")).second) << "event id repeats at " << i;
    if (i + 1 < ev.size()) {
      // Each event must end exactly where the next begins, across day boundaries too.
      EXPECT_EQ(jsonx::IntAt(e, "start_time") + jsonx::IntAt(e, "duration"),
                jsonx::IntAt(ev[i + 1], "start_time"))
          << "gap or overlap after event " << i;
    }
  }
  for (int day = 0; day < 7; ++day) {
    const Json::Value& first = ev[day * 4];
    EXPECT_EQ(jsonx::IntAt(first, "start_time"), Local(2026, 3, 28 + day, 0, 0)) << day;
    EXPECT_EQ(jsonx::StrAt(first, "event_name"), "Early Seven");
  }
  char date[16];
  snprintf(date, sizeof date, "On 2026-03-%02d", 30);
  // Event 8 opens the third day, 30 March, and {date} is written as YYYY-MM-DD.
  EXPECT_EQ(jsonx::StrAt(ev[2 * 4], "text_name"), date);
  // The 23-hour day cuts its last programme at midnight.
  EXPECT_EQ(jsonx::IntAt(ev[1 * 4 + 3], "duration"), 6 * 3600);
  EXPECT_EQ(jsonx::IntAt(ev[0 * 4 + 3], "duration"), 7 * 3600);
  const Json::Value& last = ev[ev.size() - 1];
  // The week ends at local midnight on 4 April, seven local days after the start.
  EXPECT_EQ(jsonx::IntAt(last, "start_time") + jsonx::IntAt(last, "duration"), Local(2026, 4, 4, 0, 0));
}

TEST_F(Guide, AnUpdateLaterTheSameDayOrNextDayAgreesOnSharedProgrammes) {
  const vdvb::Service& s = adapter_.multiplexes[0].services[0];
  Json::Value morning = vdvb::GuideDocument(adapter_, s, 7, 506000000, Local(2026, 6, 1, 0, 5), 7);
  Json::Value evening = vdvb::GuideDocument(adapter_, s, 7, 506000000, Local(2026, 6, 1, 23, 55), 7);
  // The document depends on the local day, not the time of day, so updates at 00:05 and 23:55 are
  // identical.
  EXPECT_EQ(jsonx::Compact(morning), jsonx::Compact(evening));
  Json::Value next = vdvb::GuideDocument(adapter_, s, 7, 506000000, Local(2026, 6, 2, 12, 0), 7);
  // Tomorrow's update starts one day (four programmes) later.
  EXPECT_EQ(jsonx::Compact(next["eventdata"][0]), jsonx::Compact(morning["eventdata"][4]));
  // The file name is "epg." followed by the same id@frequency form as unique_id.
  EXPECT_EQ(vdvb::GuideFileName(7, 506000000), "epg.7@506000000");
}

}  // namespace
