// List maintenance: the overlap check, recordings from the guide, the client
// listing, the purges and the daemon's own guide-update entry.
#include <vector>

#include "daemon/schedule/data.h"
#include "platform/common/paths.h"
#include "tests/schedule/fixture.h"

namespace orvodtv {

namespace {

using schedtest::Local;
using schedtest::ParseJson;

class Maintenance : public schedtest::ScheduleTest {
 protected:
  // Builds one entry on service 101; command 5 is the recording kind the cases treat as blocking,
  // while command 6 marks a guide update. Start and duration are stored as Int64 so large spans
  // survive.
  static Json::Value Entry(int64_t start, int64_t duration, int status, int command = 5) {
    Json::Value e(Json::objectValue);
    e["start_time"] = Json::Int64(start);
    e["duration"] = Json::Int64(duration);
    e["status"] = status;
    e["command"] = command;
    e["service_id"] = 101;
    return e;
  }
};

// The queried span is [T, T+1000), so an entry starting at T+1000 only touches it, while one
// starting at T+999 for 601 seconds ends at T+1600 and overlaps by one second. The blank first
// entry checks that {} is skipped.
TEST_F(Maintenance, ConflictWithScheduleEntries) {
  const int64_t now = 1000000;
  const int64_t T = now + 10000;
  ClockSet(now);
  struct Case {
    const char* name;
    Json::Value entry;
    bool conflict;
  };
  const Case cases[] = {
      {"spans only touch", Entry(T + 1000, 600, 4), false},
      {"one second of overlap", Entry(T + 999, 601, 4), true},
      {"covers the whole span", Entry(T - 10, 2000, 3), true},
      {"guide update", Entry(T + 500, 1800, 5, 6), false},
      {"status 17", Entry(T + 500, 100, 17), false},
      {"status 11 still pending", Entry(T + 500, 100, 11), true},
      {"ended entry", Entry(now - 5000, 1000, 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleFiles files;
    files.schedule = Json::Value(Json::arrayValue);
    files.schedule.append(Json::Value(Json::objectValue));
    files.schedule.append(c.entry);
    Json::Value scratch;
    // For the ended entry the query starts at now-5000, exactly on that entry's own span, so its
    // false verdict comes from the entry having ended before now, not from the spans missing each
    // other.
    const int64_t start = c.entry["start_time"].asInt64() < now ? now - 5000 : T;
    EXPECT_EQ(files.hasConflict(start, 1000, scratch), c.conflict);
    if (c.conflict) {
      // On a conflict, hasConflict copies the blocking entry into its third argument.
      EXPECT_EQ(scratch, c.entry);
    }
  }
}

// A daily repeat at 20:00 without end date: its fifteen occurrences conflict,
// the sixteenth day is free, and an occurrence already past still counts.
TEST_F(Maintenance, ConflictWithDailyRepeat) {
  const int64_t base = Local(2024, 6, 12, 20, 0);
  ClockSet(Local(2024, 6, 12, 12, 0));
  ScheduleFiles files;
  files.repeatSchedules = ParseJson(R"([{"start_time":)" + std::to_string(base) +
                                    R"(,"duration":3600,"isweekly":false,"weekdaystatus":"",
                                      "end_date":"1","title":"Daily"}])");
  Json::Value scratch;
  // No daylight-saving switch falls between 12 and 27 June, so fixed 86400-second steps keep each
  // query at 20:30 local, inside that day's 20:00 to 21:00 occurrence.
  for (int day = 0; day <= 15; ++day) {
    SCOPED_TRACE(day);
    EXPECT_EQ(files.hasConflict(base + day * 86400 + 1800, 600, scratch), day < 15);
  }
  EXPECT_FALSE(files.hasConflict(base + 3600, 600, scratch));  // 21:00: the span only touches
  // At 23:00 the day-0 occurrence has ended, yet it still conflicts, and the scratch value carries
  // the repeat's title.
  ClockSet(Local(2024, 6, 12, 23, 0));
  EXPECT_TRUE(files.hasConflict(base + 1800, 600, scratch));
  EXPECT_EQ(jsonx::StrAt(scratch, "title"), "Daily");
}

class GuideRecording : public Maintenance {
 protected:
  // The clock stands 100000 seconds before the guide events, so neither has started. The channel
  // list matches the guide's id 101 and frequency 506000000 differently on each line: only the
  // third matches both.
  void SetUp() override {
    T_ = 2000000000;
    ClockSet(T_ - 100000);
    root_.write(etc("channels.conf"), "News 24:506000000:x:4171\nOther:818000000:101\nTitle2:506000000:101\n");
    files_.guide = ParseJson(R"({"unique_id":"101@506000000","eventdata":[
      {"start_time":)" + std::to_string(T_) + R"(,"duration":1000,"event_name":"Film","text_name":"About","event_id":77,"genre":"drama","finalprogram":true},
      {"start_time":)" + std::to_string(T_ + 5000) + R"(,"duration":1000,"event_name":"Late"}]})");
    files_.schedule = Json::Value(Json::arrayValue);
  }
  int64_t T_ = 0;
  ScheduleFiles files_;
};

TEST_F(GuideRecording, CopiesTheGuideEventAndNamesTheChannel) {
  // A guide update in the same span does not stand in the way.
  files_.schedule.append(Entry(T_ - 100, 1800, 5, 6));
  Json::Value scratch;
  // The event is picked by its exact start time; the second argument is stored as the entry's uid.
  ASSERT_TRUE(files_.addGuideEvent(T_, 42, scratch));
  ASSERT_EQ(files_.schedule.size(), 2u);
  const Json::Value& e = files_.schedule[1];
  EXPECT_EQ(e["command"].asInt(), 5);
  EXPECT_EQ(e["status"].asInt(), 4);
  EXPECT_EQ(e["service_id"].asInt(), 101);
  EXPECT_EQ(e["frequency"].asInt(), 506000000);
  EXPECT_EQ(e["channel"].asString(), "Title2");  // id and frequency must both match
  EXPECT_EQ(e["uid"].asInt(), 42);
  EXPECT_EQ(e["event_id"].asInt(), 77);
  EXPECT_EQ(e["genre"].asString(), "drama");  // other guide members travel along
  EXPECT_TRUE(e["finalprogram"].asBool());
}

TEST_F(GuideRecording, SameProgrammeAgainReplacesItsEntry) {
  Json::Value scratch;
  ASSERT_TRUE(files_.addGuideEvent(T_, 42, scratch));
  // Status 17 did not block in ConflictWithScheduleEntries, so the second add for the same start
  // replaces this entry in place instead of appending a new one.
  files_.schedule[0]["status"] = 17;  // ended with exit value 2: no longer in the way
  ASSERT_TRUE(files_.addGuideEvent(T_, 43, scratch));
  ASSERT_EQ(files_.schedule.size(), 1u);
  EXPECT_EQ(files_.schedule[0]["status"].asInt(), 4);
  EXPECT_EQ(files_.schedule[0]["uid"].asInt(), 43);
}

TEST_F(GuideRecording, FailuresLeaveTheirCode) {
  Json::Value scratch;
  // No guide event starts at T_+1, which gives error code 702.
  EXPECT_FALSE(files_.addGuideEvent(T_ + 1, 42, scratch));
  EXPECT_EQ(scratch["errno"].asInt(), 702);

  // The blocker runs T_+500 to T_+600, inside the film's span, giving 703 with the blocker copied
  // into scratch.
  Json::Value blocker = Entry(T_ + 500, 100, 4);
  blocker["event_name"] = "Blocker";
  files_.schedule.append(blocker);
  EXPECT_FALSE(files_.addGuideEvent(T_, 42, scratch));
  EXPECT_EQ(scratch["errno"].asInt(), 703);
  EXPECT_EQ(scratch["event_name"].asString(), "Blocker");

  // A repeat occurrence blocks too; the repeat file is read by the operation.
  files_.schedule = Json::Value(Json::arrayValue);
  // files_.repeatSchedules is never set here, so this repeat can block only if addGuideEvent reads
  // the repeat file itself. Its occurrence at T_+5500 falls inside the late event, T_+5000 to
  // T_+6000.
  WriteRepeats(ParseJson(R"([{"start_time":)" + std::to_string(T_ + 5500) +
                         R"(,"duration":60,"isweekly":false,"end_date":"1","title":"Rep"}])"));
  EXPECT_FALSE(files_.addGuideEvent(T_ + 5000, 42, scratch));
  EXPECT_EQ(scratch["errno"].asInt(), 703);
  EXPECT_EQ(scratch["title"].asString(), "Rep");

  // Ids without an "@", with a non-numeric part, empty, or not a string at all all give 605;
  // scratch is reset each time so a stale code cannot pass, and nothing is appended.
  for (const char* id : {"", "101", "x@y"}) {
    files_.guide["unique_id"] = id;
    scratch = Json::Value();
    EXPECT_FALSE(files_.addGuideEvent(T_, 42, scratch));
    EXPECT_EQ(scratch["errno"].asInt(), 605) << id;
  }
  files_.guide["unique_id"] = 101;
  EXPECT_FALSE(files_.addGuideEvent(T_, 42, scratch));
  EXPECT_EQ(scratch["errno"].asInt(), 605);
  EXPECT_EQ(files_.schedule.size(), 0u);

  // A channel missing from the list is no failure: the title stays empty.
  files_.guide["unique_id"] = "999@1";
  // Id 999 matches no line of the channel list, yet the entry is still added with an empty channel
  // name.
  EXPECT_TRUE(files_.addGuideEvent(T_, 42, scratch));
  EXPECT_EQ(files_.schedule[0]["channel"].asString(), "");
}

TEST_F(Maintenance, ListShowsRecordingsOnly) {
  ScheduleFiles files;
  files.schedule = ParseJson(R"([
    {},
    {"start_time":10,"duration":1800,"command":6,"status":5,"service_id":0},
    {"start_time":20,"duration":60,"command":5,"status":18,"service_id":101,"frequency":506000000,
     "channel":"News","event_name":"Film","text_name":"About","extra":1},
    {"start_time":30,"duration":70,"command":5,"status":4,"service_id":7,"event_name":5}])");
  Json::Value out;
  // The blank entry and the command 6 entry are left out. The id is "service@frequency" when a
  // frequency exists and the bare service id otherwise, status 18 is reported as 10, a non-string
  // event_name gives an empty title, and members such as "extra" are dropped.
  files.listEvents(out);
  EXPECT_EQ(out, ParseJson(R"([
    {"duration":60,"id":"101@506000000","start_time":20,"channel_name":"News","status":10,
     "title":"Film","description":"About"},
    {"duration":70,"id":"7","start_time":30,"channel_name":"","status":4,"title":"","description":""}])"));
}

TEST_F(Maintenance, Purges) {
  const Json::Value list = ParseJson(R"([
    {"start_time":4000,"duration":1001,"command":5,"event_name":"keep"},
    {},
    {"start_time":4000,"duration":1000,"command":5,"event_name":"ends now"},
    {"start_time":9000,"duration":1800,"command":6,"event_name":""}])");
  // At 5000 an entry from 4000 lasting 1000 ends exactly now and is purged, while one lasting 1001
  // is kept; the blank goes too, and the future command 6 entry stays.
  ClockSet(5000);
  ScheduleFiles files;
  files.schedule = list;
  files.purgePassed();
  EXPECT_EQ(files.schedule, ParseJson(R"([
    {"start_time":4000,"duration":1001,"command":5,"event_name":"keep"},
    {"start_time":9000,"duration":1800,"command":6,"event_name":""}])"));

  files.schedule = list;
  // purgeCommand(5) drops every command 5 entry and the blank as well.
  files.purgeCommand(5);
  EXPECT_EQ(files.schedule, ParseJson(R"([{"start_time":9000,"duration":1800,"command":6,"event_name":""}])"));
}

TEST_F(Maintenance, UpdateEntryFindsAFreeWindowInTwelveHourSteps) {
  struct Case {
    const char* name;
    std::vector<Json::Value> entries;
    int64_t expected;
  };
  const int64_t now = 1000000;
  // Windows are 1800 seconds long, tried from now+86400 and then every 43200 seconds. 1086000+4000
  // overlaps 1086400, so the next try is 1129600; an entry ending exactly at 1086400 does not
  // block; a status 23 entry at 1129000 to 1130000 still blocks the second try, giving 1172800.
  const Case cases[] = {
      {"empty list: a day ahead", {}, now + 86400},
      {"a recording in the window", {Entry(1086000, 4000, 4)}, 1129600},
      {"window start equals an end", {Entry(1084400, 2000, 4)}, 1086400},
      {"two windows blocked", {Entry(1086000, 4000, 4), Entry(1129000, 1000, 23)}, 1172800},
      {"a past guide update does not count", {Entry(now - 10, 5, 5, 6)}, now + 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockSet(now);
    Json::Value list(Json::arrayValue);
    for (const auto& e : c.entries) list.append(e);
    WriteSchedule(list);
    DtvData data;
    data.ensureUpdateEvent();
    const Json::Value after = ReadSchedule();
    ASSERT_EQ(after.size(), list.size() + 1);
    EXPECT_EQ(after[list.size()], ParseJson(R"({"start_time":)" + std::to_string(c.expected) +
                                            R"(,"command":6,"channel":"","duration":1800,"event_id":0,
                                              "event_name":"","service_id":0,"status":5,"text_name":" "})"));
  }
}

TEST_F(Maintenance, UpdateEntryAlreadyPendingOrImpossible) {
  ClockSet(1000000);
  // Spaces in the file show whether it was rewritten.
  const std::string pending = R"([ {"start_time": 1000001, "duration": 1800, "command": 6, "status": 5} ])";
  root_.write(etc("dtv_schedule.json"), pending);
  DtvData data;
  data.ensureUpdateEvent();
  // A guide update still to come counts as pending, so the file is left byte for byte as written.
  EXPECT_EQ(root_.read(etc("dtv_schedule.json")), pending);

  // An entry of absurd length blocks every window: no entry, and no hang.
  const std::string endless = R"([ {"start_time": 0, "duration": 9223372036854775807, "command": 5, "status": 4} ])";
  root_.write(etc("dtv_schedule.json"), endless);
  data.ensureUpdateEvent();
  EXPECT_EQ(root_.read(etc("dtv_schedule.json")), endless);
}

TEST_F(Maintenance, DeleteAtRemovesTheFirstEntryOfThatStart) {
  WriteSchedule(ParseJson(R"([{"start_time":7,"command":5},{"start_time":9,"command":6},{"start_time":9,"command":6}])"));
  DtvData data;
  // Two entries start at 9, and only the first of them is removed.
  EXPECT_TRUE(data.deleteEventAt(9));
  EXPECT_EQ(ReadSchedule(), ParseJson(R"([{"start_time":7,"command":5},{"start_time":9,"command":6}])"));
  const std::string before = root_.read(etc("dtv_schedule.json"));
  EXPECT_FALSE(data.deleteEventAt(8));
  // No entry starts at 8, so the call returns false and the file is not rewritten.
  EXPECT_EQ(root_.read(etc("dtv_schedule.json")), before);
}

}  // namespace

// Deleted entries used to stay as {} until a client purged passed entries:
// a list under steady churn grew without bound.  Every save drops them, and
// so does the start-up compaction, which leaves a list it cannot read alone.
TEST_F(Maintenance, BlanksAreDroppedBySavesAndAtStartUp) {
  const char* kBlanked = R"([{},{"start_time":7,"command":5},{},{},{"start_time":9,"command":5},{}])";
  const Json::Value kKept = ParseJson(R"([{"start_time":7,"command":5},{"start_time":9,"command":5}])");

  root_.write(etc("dtv_schedule.json"), kBlanked);
  ScheduleFiles files;
  ASSERT_TRUE(files.loadSchedule(paths::ScheduleFile()));
  // Sets status 3 on the entry starting at 9; the save that follows writes the list without its
  // four blanks.
  ASSERT_TRUE(files.setEventStatus(9, 0, 0, 3));
  ASSERT_TRUE(files.saveSchedule());
  Json::Value want = kKept;
  want[1]["status"] = 3;
  EXPECT_EQ(ReadSchedule(), want);

  root_.write(etc("dtv_schedule.json"), kBlanked);
  EXPECT_TRUE(compactScheduleList());
  EXPECT_EQ(ReadSchedule(), kKept);
  const std::string compact = root_.read(etc("dtv_schedule.json"));
  // A second compaction of an already compact list leaves the bytes as they were.
  EXPECT_TRUE(compactScheduleList());
  EXPECT_EQ(root_.read(etc("dtv_schedule.json")), compact);

  // A truncated list, an object instead of a list, and a list holding a non-object each make
  // compaction fail and leave the file untouched.
  for (const char* unreadable : {"[{},", "{\"a\":{}}", "[{}, 5]"}) {
    root_.write(etc("dtv_schedule.json"), unreadable);
    EXPECT_FALSE(compactScheduleList()) << unreadable;
    EXPECT_EQ(root_.read(etc("dtv_schedule.json")), unreadable);
  }
}

}  // namespace orvodtv
