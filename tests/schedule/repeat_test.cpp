// Repeat schedules: the day count and weekday flags, the five-minute
// expansion window, one occurrence per call, the next wake-up time, and a
// daylight-saving change in between.
#include <unistd.h>

#include <array>

#include "daemon/schedule/data.h"
#include "platform/common/paths.h"
#include "tests/schedule/fixture.h"

namespace orvodtv {

namespace {

using schedtest::Local;
using schedtest::ParseJson;

class Repeat : public schedtest::ScheduleTest {
 protected:
  // A valid repeat schedule; `extra` members (a JSON object text) override.
  static Json::Value Schedule(int64_t start, const std::string& extra = "{}") {
    Json::Value r = ParseJson(R"({"title":"Show","duration":3600,"description":"Desc","id":101,
      "frequency":506000000,"uid":7,"channel_name":"News","isweekly":false,"start_date":"x",
      "weekdaystatus":"1,1,1,1,1,1,1","lastcreatetime":0,"end_date":"1","status":20})");
    r["start_time"] = Json::Int64(start);
    const Json::Value over = ParseJson(extra);
    for (const auto& key : over.getMemberNames()) r[key] = over[key];
    return r;
  }
  void WriteRepeatList(std::initializer_list<Json::Value> list) {
    Json::Value a(Json::arrayValue);
    for (const auto& r : list) a.append(r);
    WriteRepeats(a);
  }
};

TEST_F(Repeat, DaysAndFlags) {
  ClockSet(Local(2024, 6, 12, 12, 0));  // a Wednesday
  using Flags = std::array<int, 7>;
  struct Case {
    bool weekly;
    const char* weekdays;
    const char* end;
    int days;
    Flags flags;
  };
  const Flags all{1, 1, 1, 1, 1, 1, 1};
  const Case cases[] = {
      {false, "0,0,0,0,0,0,0", "1", 15, all},  // daily ignores the text
      {true, "0,1,0,0,0,0,0", "1", 15, {0, 1, 0, 0, 0, 0, 0}},
      {true, "1,1", "1", 15, {1, 1, 0, 0, 0, 0, 0}},
      {true, "1,,0,1", "1", 15, {1, 0, 1, 0, 0, 0, 0}},  // empty pieces are skipped
      {true, " 1,+1,-1,x,2abc,1,1,1,1", "1", 15, {1, 1, -1, 0, 2, 1, 1}},
      {true, "", "1", 15, {0, 0, 0, 0, 0, 0, 0}},
      {false, "", "2024-06-12", 1, all},   // today, ends 23:59:59
      {false, "", "2024-06-11", 0, all},   // yesterday
      {false, "", "2024-06-25", 14, all},
      {false, "", "2024-06-26", 15, all},
      {false, "", "2024-07-02", 15, all},  // 20 days ahead
      {false, "", "2024-0-10", 0, all},    // month 0
      {false, "", "", 0, all},
      {false, "", "2024-06", 0, all},
      {false, "", "2024 -06-20", 0, all},
      {false, "", "99999999999-1-1", 15, all},
      {false, "", "-2147483648-1-1", 0, all},
      {false, "", "2027--99999999999-1", 0, all},  // month pinned to INT_MIN
      {false, "", "2024-13-01", 0, all},
      {false, "", "2024-06-99999999999", 0, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.weekdays << " / " << c.end);
    int flags[7] = {9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(repeatDays(c.weekly, c.weekdays, c.end, flags), c.days);
    EXPECT_EQ(Flags({flags[0], flags[1], flags[2], flags[3], flags[4], flags[5], flags[6]}), c.flags);
  }
  int flags[7];
  ClockSet(Local(2024, 6, 12, 23, 59, 50));  // ten seconds or less left
  EXPECT_EQ(repeatDays(false, "", "2024-06-12", flags), 0);
  ClockSet(Local(2024, 6, 12, 23, 59, 49));
  EXPECT_EQ(repeatDays(false, "", "2024-06-12", flags), 1);
  // Only the first 127 characters of the text count.
  std::string text(126, ' ');
  text += "1,1";
  EXPECT_EQ(repeatDays(true, text, "1", flags), 15);
  EXPECT_EQ(flags[0], 1);
  EXPECT_EQ(flags[1], 0);
}

// What a client may store as an end date: "1" or a day of the calendar.
TEST(RepeatEndDate, OnlyNoEndOrACalendarDay) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"1", true},           {"2024-04-30", true},  {"2024-2-29", true},
      {"2023-02-29", false}, {"2100-02-29", false}, {"2000-02-29", true},
      {"2024-04-31", false}, {"2024-0-10", false},  {"2024-13-01", false},
      {"2024-06", false},    {"", false},           {"0", false},
      {"2", false},          {"1899-12-31", false}, {"10000-01-01", false},
      {"2027--99999999999-1", false},               {"99999999999-1-1", false},
      {"-2147483648-1-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(repeatEndDateValid(c.text), c.valid) << c.text;
}

// Day counts across the change to summer time (the night to 31 March 2024).
TEST_F(Repeat, DaysAcrossDaylightSaving) {
  ClockSet(Local(2024, 3, 30, 12, 0));
  int flags[7];
  EXPECT_EQ(repeatDays(false, "", "2024-04-01", flags), 3);
  EXPECT_EQ(repeatDays(false, "", "2024-03-31", flags), 2);
  ClockSet(Local(2024, 10, 26, 12, 0));  // and back to winter time
  EXPECT_EQ(repeatDays(false, "", "2024-10-28", flags), 3);
}

// Occurrence at t, duration 3600: due strictly between t - 300 and t + 3600.
TEST_F(Repeat, ExpansionWindow) {
  const int64_t t = Local(2024, 6, 12, 20, 0);
  struct Case {
    int64_t offset;
    bool created;
  };
  const Case cases[] = {{-301, false}, {-300, false}, {-299, true}, {0, true}, {3599, true}, {3600, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    WriteSchedule(Json::Value(Json::arrayValue));
    WriteRepeatList({Schedule(t)});
    ClockSet(t + c.offset);
    DtvData data;
    data.expandRepeats();
    const Json::Value list = ReadSchedule();
    ASSERT_EQ(list.size(), c.created ? 1u : 0u);
    EXPECT_EQ(ReadRepeats()[0]["lastcreatetime"].asInt64(), c.created ? t : 0);
    if (!c.created) continue;
    EXPECT_EQ(list[0], ParseJson(R"({"channel":"News","command":5,"duration":3600,"event_id":0,
      "event_name":"Show","finalprogram":false,"service_id":101,"frequency":506000000,
      "start_time":)" + std::to_string(t) + R"(,"status":4,"text_name":"Desc","uid":7})"));
    EXPECT_NE(Log().find("Found repeat schedule need start record, create an event on schedule list .."),
              std::string::npos);
  }
}

TEST_F(Repeat, OneOccurrencePerCallAndNeverTwice) {
  const int64_t t = Local(2024, 6, 12, 20, 0);
  WriteRepeatList({Schedule(t, R"({"frequency":"none","title":"A"})"),
                   Schedule(t, R"({"id":202,"title":"B"})")});
  DtvData data;
  ClockSet(t - 299);
  data.expandRepeats();
  ASSERT_EQ(ReadSchedule().size(), 1u);
  EXPECT_EQ(ReadSchedule()[0]["event_name"].asString(), "A");
  EXPECT_FALSE(ReadSchedule()[0].isMember("frequency"));  // only an integer one is copied

  ClockSet(t - 200);
  data.expandRepeats();
  ASSERT_EQ(ReadSchedule().size(), 2u);
  EXPECT_EQ(ReadSchedule()[1]["event_name"].asString(), "B");

  ClockSet(t - 100);
  data.expandRepeats();
  EXPECT_EQ(ReadSchedule().size(), 2u);

  // The next day's occurrence counts from the last created one.
  ClockSet(t + 86400 - 100);
  data.expandRepeats();
  ASSERT_EQ(ReadSchedule().size(), 3u);
  EXPECT_EQ(ReadSchedule()[2]["start_time"].asInt64(), t + 86400);
}

// When the repeat file keeps its old "lastcreatetime" (its save failed), the
// occurrence already in the list is not appended again, and the other due
// schedule still gets its turn.
TEST_F(Repeat, OccurrenceAlreadyListedIsNotAppendedAgain) {
  const int64_t t = Local(2024, 6, 12, 20, 0);
  ClockSet(t - 100);
  WriteRepeatList({Schedule(t, R"({"title":"A"})"), Schedule(t, R"({"id":202,"title":"B"})")});
  const std::string unsaved = root_.read(etc("dtv_repeat_schedule.json"));
  DtvData data;
  data.expandRepeats();
  root_.write(etc("dtv_repeat_schedule.json"), unsaved);
  data.expandRepeats();
  root_.write(etc("dtv_repeat_schedule.json"), unsaved);
  data.expandRepeats();
  const Json::Value list = ReadSchedule();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["event_name"].asString(), "A");
  EXPECT_EQ(list[1]["event_name"].asString(), "B");
}

// When the schedule list cannot be written, "lastcreatetime" stays behind so
// that the occurrence is not lost: the next call tries again.
TEST_F(Repeat, UnsavedOccurrenceIsTriedAgain) {
  const int64_t t = Local(2024, 6, 12, 20, 0);
  WriteRepeatList({Schedule(t)});
  root_.mkdirs(etc("dtv_schedule.json"));  // a directory: the list cannot be written
  ClockSet(t - 100);
  DtvData data;
  data.expandRepeats();
  EXPECT_EQ(ReadRepeats()[0]["lastcreatetime"].asInt64(), 0);
  rmdir(root_.at(etc("dtv_schedule.json")).c_str());
  data.expandRepeats();
  EXPECT_EQ(ReadSchedule().size(), 1u);
  EXPECT_EQ(ReadRepeats()[0]["lastcreatetime"].asInt64(), t);
}

TEST_F(Repeat, WeekdaysAreWalkedFromTheBaseWeekday) {
  const int64_t sunday = Local(2024, 6, 9, 20, 0);
  WriteRepeatList({Schedule(sunday, R"({"isweekly":true,"weekdaystatus":"0,1,0,0,0,0,0"})")});
  ClockSet(sunday - 1000);
  DtvData data;
  EXPECT_EQ(data.nextRepeatTime(), sunday + 86400);
  ClockSet(sunday + 86400 - 299);
  data.expandRepeats();
  ASSERT_EQ(ReadSchedule().size(), 1u);
  EXPECT_EQ(ReadSchedule()[0]["start_time"].asInt64(), sunday + 86400);
  // From the new base the next Monday is a week on.
  ClockSet(sunday + 86400 + 4000);
  EXPECT_EQ(data.nextRepeatTime(), sunday + 8 * 86400);
}

// Daily occurrences stay 86400 s apart over the change to summer time, so
// the local clock time moves from 20:00 to 21:00.
TEST_F(Repeat, OccurrencesAcrossDaylightSaving) {
  const int64_t base = Local(2024, 3, 30, 20, 0);  // Saturday, winter time
  WriteRepeatList({Schedule(base)});
  ClockSet(base + 5000);
  DtvData data;
  const int64_t next = data.nextRepeatTime();
  EXPECT_EQ(next, base + 86400);
  const time_t tt = static_cast<time_t>(next);
  struct tm tm;
  localtime_r(&tt, &tm);
  EXPECT_EQ(tm.tm_hour, 21);
  EXPECT_EQ(tm.tm_wday, 0);
}

TEST_F(Repeat, NextRepeatTime) {
  const int64_t now = Local(2024, 6, 12, 12, 0);
  ClockSet(now);
  DtvData data;
  EXPECT_EQ(data.nextRepeatTime(), -1);  // no file

  WriteRepeatList({Schedule(now - 86400 * 3, R"({"end_date":"2024-06-10","title":"ended"})"),
                   Schedule(now + 86400 + 100)});
  EXPECT_EQ(data.nextRepeatTime(), now + 86400 + 100);

  // An occurrence at exactly now counts as the last one walked.
  WriteRepeatList({Schedule(now, R"({"end_date":"2024-06-12"})")});
  EXPECT_EQ(data.nextRepeatTime(), now);

  // Invalid entries are passed over by both operations.
  WriteRepeatList({Schedule(now + 100, R"({"start_time":"later"})"),
                   Schedule(now + 100, R"({"duration":null})"),
                   Schedule(now + 100, R"({"isweekly":1})"),
                   Schedule(now + 100, R"({"weekdaystatus":[1]})"),
                   Schedule(now + 100, R"({"end_date":1})"), Json::Value(5), Json::Value("x")});
  EXPECT_EQ(data.nextRepeatTime(), -1);
  data.expandRepeats();
  EXPECT_FALSE(root_.exists(etc("dtv_schedule.json")));
}

TEST_F(Repeat, BrokenRepeatFilesChangeNothing) {
  const std::string cases[] = {"", "[{\"start_time\":", "{\"a\":[]}", "[1,\"x\",null]",
                               std::string("\xff\x00\x01", 3)};
  ClockSet(1000);
  for (const std::string& text : cases) {
    root_.write(etc("dtv_repeat_schedule.json"), text);
    DtvData data;
    EXPECT_EQ(data.nextRepeatTime(), -1);
    data.expandRepeats();
    Json::Value next;
    EXPECT_FALSE(data.nextEvent(next));
    EXPECT_EQ(root_.read(etc("dtv_repeat_schedule.json")), text);
    EXPECT_FALSE(root_.exists(etc("dtv_schedule.json")));
  }
}

}  // namespace

}  // namespace orvodtv
