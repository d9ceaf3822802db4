// The choice of the next event: earliest eligible start, ties to the first in
// the file, missed entries marked 23, and a due repeat occurrence that wins
// the very call that creates it.
#include "daemon/schedule/data.h"
#include "platform/common/paths.h"
#include "tests/schedule/fixture.h"

namespace orvodtv {

namespace {

using schedtest::ParseJson;

class NextEvent : public schedtest::ScheduleTest {};

TEST_F(NextEvent, ChoosesTheEarliestEligibleEntry) {
  struct Case {
    const char* name;
    const char* list;
    const char* winner;  // "event_name" of the chosen entry, nullptr for none
  };
  const Case cases[] = {
      {"empty", "[]", nullptr},
      {"blank entries only", "[{},{}]", nullptr},
      {"ineligible earlier entry",
       R"([{"start_time":1000,"duration":10,"status":4,"event_name":"A"},
           {"start_time":900,"duration":10,"status":17,"event_name":"B"}])", "A"},
      {"tie goes to the first",
       R"([{"start_time":1000,"duration":10,"status":4,"event_name":"A"},
           {"start_time":1000,"duration":10,"status":4,"event_name":"B"}])", "A"},
      {"later and earlier",
       R"([{"start_time":2000,"duration":10,"status":4,"event_name":"A"},
           {"start_time":1000,"duration":10,"status":8,"event_name":"B"},
           {"start_time":1000,"duration":10,"status":10,"event_name":"C"}])", "B"},
      {"ended statuses are never chosen",
       R"([{"start_time":1000,"duration":10,"status":23,"event_name":"A"},
           {"start_time":1000,"duration":10,"status":11,"event_name":"B"},
           {"start_time":1000,"duration":10,"status":99,"event_name":"C"},
           {"start_time":1000,"duration":10,"event_name":"D"},
           {"start_time":1000,"duration":10,"status":"4","event_name":"E"},
           {"start_time":3000,"duration":10,"status":3,"event_name":"F"}])", "F"},
      {"guide update",
       R"([{"start_time":1000,"duration":10,"status":4,"event_name":"A"},
           {"start_time":800,"duration":1800,"status":5,"command":6,"event_name":"U"}])", "U"},
      {"a running recording is its own next event",
       R"([{"start_time":400,"duration":1000,"status":3,"event_name":"R"},
           {"start_time":600,"duration":10,"status":4,"event_name":"A"}])", "R"},
  };
  ClockSet(500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSchedule(ParseJson(c.list));
    DtvData data;
    Json::Value out(Json::objectValue);
    out["untouched"] = true;
    EXPECT_EQ(data.nextEvent(out), c.winner != nullptr);
    if (c.winner) {
      EXPECT_EQ(jsonx::StrAt(out, "event_name"), c.winner);
    } else {
      EXPECT_TRUE(out["untouched"].asBool());
    }
  }
  const std::string log = Log();
  EXPECT_NE(log.find("Not Found Next !!?"), std::string::npos);
  EXPECT_NE(log.find("Next[800,1800,0,U,0]"), std::string::npos);
}

TEST_F(NextEvent, EveryEligibleStatus) {
  ClockSet(500);
  for (int status = 0; status <= 25; ++status) {
    const bool eligible = status == 3 || status == 4 || status == 5 || status == 8 || status == 10;
    Json::Value list = ParseJson(R"([{"start_time":1000,"duration":10}])");
    list[0]["status"] = status;
    WriteSchedule(list);
    DtvData data;
    Json::Value out;
    EXPECT_EQ(data.nextEvent(out), eligible) << "status " << status;
  }
}

// An entry that ended unstarted becomes 23 one second after its end, not at
// the end second itself; the change is saved.
TEST_F(NextEvent, MissedEntriesAtTheEndSecond) {
  WriteSchedule(ParseJson(R"([
    {"start_time":1000,"duration":100,"status":4,"event_name":"ends 1100","type":3},
    {"start_time":1000,"duration":99,"status":4,"event_name":"ends 1099"},
    {"start_time":1000,"duration":99,"status":8,"event_name":"ended at 8"}])"));
  ClockSet(1100);
  DtvData data;
  Json::Value out;
  ASSERT_TRUE(data.nextEvent(out));
  EXPECT_EQ(out["event_name"].asString(), "ends 1100");
  EXPECT_NE(Log().find("Next[1000,100,0,ends 1100,3]"), std::string::npos);
  Json::Value list = ReadSchedule();
  EXPECT_EQ(list[0]["status"].asInt(), 4);
  EXPECT_EQ(list[1]["status"].asInt(), 23);
  EXPECT_EQ(list[2]["status"].asInt(), 8);

  ClockSet(1101);
  EXPECT_FALSE(data.nextEvent(out));
  list = ReadSchedule();
  EXPECT_EQ(list[0]["status"].asInt(), 23);
  EXPECT_EQ(list[2]["status"].asInt(), 8);
}

TEST_F(NextEvent, DueRepeatOccurrenceWinsTheSameCall) {
  const int64_t t = 1718215200;
  WriteSchedule(ParseJson(R"([{"start_time":)" + std::to_string(t + 60) +
                          R"(,"duration":10,"status":4,"event_name":"Later"}])"));
  WriteRepeats(ParseJson(R"([{"start_time":)" + std::to_string(t) +
                         R"(,"duration":600,"isweekly":false,"weekdaystatus":"","end_date":"1",
                           "title":"Rep","id":5,"frequency":6}])"));
  ClockSet(t - 200);
  DtvData data;
  Json::Value out;
  ASSERT_TRUE(data.nextEvent(out));
  EXPECT_EQ(out["event_name"].asString(), "Rep");
  EXPECT_EQ(out["start_time"].asInt64(), t);
  EXPECT_EQ(out["command"].asInt(), 5);
  EXPECT_EQ(ReadSchedule().size(), 2u);
}

// One DtvData lives as long as the main loop: each call must see the file as
// it is now, whatever it read before, and a change that never reached the
// disk must not survive in memory.
TEST_F(NextEvent, EveryCallSeesTheFileAsItIsNow) {
  const std::string waiting = R"([{"start_time":1000,"duration":10,"status":4}])";
  const std::string failed = R"([{"start_time":1000,"duration":10,"status":9}])";
  ClockSet(500);
  DtvData data;
  Json::Value out;
  root_.write(etc("dtv_schedule.json"), waiting);
  EXPECT_TRUE(data.nextEvent(out));
  EXPECT_TRUE(data.loadSchedule(paths::ScheduleFile()));
  EXPECT_EQ(data.eventStatus(1000, 0, 0), 4);
  root_.write(etc("dtv_schedule.json"), failed);  // same size, other content
  EXPECT_FALSE(data.nextEvent(out));
  EXPECT_EQ(data.schedule[0]["status"].asInt(), 9);
  root_.write(etc("dtv_schedule.json"), waiting);
  EXPECT_TRUE(data.loadSchedule(paths::ScheduleFile()));
  EXPECT_EQ(data.eventStatus(1000, 0, 0), 4);

  // The entry is missed and marked; then the file is put back as if that
  // save had failed: the next call marks it again.
  ClockSet(1011);
  EXPECT_FALSE(data.nextEvent(out));
  EXPECT_EQ(ReadSchedule()[0]["status"].asInt(), 23);
  root_.write(etc("dtv_schedule.json"), waiting);
  EXPECT_FALSE(data.nextEvent(out));
  EXPECT_EQ(ReadSchedule()[0]["status"].asInt(), 23);

  // The same for a blanked guide update and a new one.
  root_.write(etc("dtv_schedule.json"), R"([{"start_time":2000,"duration":1800,"command":6,"status":5}])");
  const std::string before = root_.read(etc("dtv_schedule.json"));
  EXPECT_TRUE(data.deleteEventAt(2000));
  root_.write(etc("dtv_schedule.json"), before);
  EXPECT_TRUE(data.deleteEventAt(2000));
  EXPECT_EQ(ReadSchedule(), ParseJson("[]"));
  const std::string blanked = root_.read(etc("dtv_schedule.json"));
  data.ensureUpdateEvent();
  root_.write(etc("dtv_schedule.json"), blanked);
  data.ensureUpdateEvent();
  EXPECT_EQ(ReadSchedule().size(), 1u);  // the new entry; the deleted one is gone
}

}  // namespace

}  // namespace orvodtv
