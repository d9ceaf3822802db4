// Schedule list loading and the per-entry operations: the two frequency
// matching rules, blank entries, running-event detection, and files that are
// broken in every way a disk or another program can break them.
#include "daemon/schedule/data.h"

#include "platform/common/paths.h"
#include "tests/schedule/fixture.h"

namespace orvodtv {

namespace {

using schedtest::ParseJson;

class ScheduleData : public schedtest::ScheduleTest {};

// Entries chosen so that every matching rule decides a different entry.
const char kMatchList[] = R"([
  {"start_time":1000,"service_id":5,"frequency":600,"status":4},
  {},
  {"start_time":1000,"service_id":5,"status":4},
  {"start_time":1000,"service_id":5,"frequency":0,"status":4},
  {"start_time":2000,"service_id":7,"frequency":700,"status":4},
  {"start_time":2000,"service_id":7,"frequency":700,"status":4}
])";

TEST_F(ScheduleData, MatchingRulesPickTheRightEntry) {
  enum Op { kSetStatus, kDelete };
  struct Case {
    Op op;
    int64_t start;
    int sid, freq;
    int changed;  // index of the entry that changes, -1 for none
  };
  const Case cases[] = {
      {kSetStatus, 1000, 5, 600, 0},   // exact frequency
      {kSetStatus, 1000, 5, 0, 2},     // plain rule: 0 is no wildcard; no-frequency entry matches
      {kSetStatus, 1000, 5, 999, 2},   // no-frequency entry matches any frequency
      {kDelete, 1000, 5, 0, 0},        // loose rule: 0 matches the first whatever its frequency
      {kDelete, 1000, 5, 999, 2},
      {kSetStatus, 2000, 7, 700, 4},   // duplicates: first in file order only
      {kDelete, 2000, 7, 700, 4},
      {kSetStatus, 1000, 6, 600, -1},  // other service id
      {kDelete, 3000, 5, 600, -1},     // no such start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.op << " start " << c.start << " freq " << c.freq);
    ScheduleFiles files;
    files.schedule = ParseJson(kMatchList);
    const Json::Value before = files.schedule;
    Json::Value reply(Json::objectValue);
    bool ok = c.op == kSetStatus ? files.setEventStatus(c.start, c.sid, c.freq, 11)
                                 : files.deleteEvent(c.start, c.sid, c.freq, reply);
    EXPECT_EQ(ok, c.changed >= 0);
    ASSERT_EQ(files.schedule.size(), 6u);  // positions never move
    for (Json::ArrayIndex i = 0; i < 6; ++i) {
      Json::Value expect = before[i];
      if (static_cast<int>(i) == c.changed && c.op == kSetStatus) expect["status"] = 11;
      if (static_cast<int>(i) == c.changed && c.op == kDelete) expect = Json::Value(Json::objectValue);
      EXPECT_EQ(files.schedule[i], expect) << "entry " << i;
    }
    if (c.op == kDelete) {
      EXPECT_EQ(jsonx::IntAt(reply, "errno"), c.changed >= 0 ? 0 : 702);
    }
  }
}

TEST_F(ScheduleData, LookupsFollowTheirRule) {
  DtvData data;
  data.schedule = ParseJson(kMatchList);
  data.schedule[0]["status"] = 3;
  EXPECT_EQ(data.eventStatus(1000, 5, 600), 3);
  EXPECT_EQ(data.eventStatus(1000, 5, 0), 4);  // plain rule
  EXPECT_EQ(data.eventStatus(1500, 5, 600), 0);

  const Json::Value repeats = ParseJson(R"([
    "garbage",
    {"start_time":1000,"id":5,"frequency":600},
    {"start_time":1000,"id":5,"frequency":700},
    {"start_time":1000,"id":5}])");
  Json::Value out;
  EXPECT_EQ(findRepeatIndex(repeats, 1000, 5, 700, out), 2);
  EXPECT_EQ(jsonx::IntAt(out, "frequency"), 700);
  EXPECT_EQ(findRepeatIndex(repeats, 1000, 5, 0, out), 1);    // loose rule
  EXPECT_EQ(findRepeatIndex(repeats, 1000, 5, 800, out), 3);  // no frequency: any
  EXPECT_EQ(findRepeatIndex(repeats, 1000, 6, 0, out), -1);
}

TEST_F(ScheduleData, RunningEventExcludesBothEdges) {
  ScheduleFiles files;
  files.schedule = ParseJson(R"([{}, {"start_time":1000,"duration":100,"event_name":"a"}])");
  Json::Value out;
  const struct { time_t now; int pos; } cases[] = {{999, -1}, {1000, -1}, {1001, 1}, {1099, 1}, {1100, -1}};
  for (const auto& c : cases) {
    ClockSet(c.now);
    EXPECT_EQ(files.findRunningEvent(out), c.pos) << "now " << c.now;
  }
}

TEST_F(ScheduleData, StatusFromRecordingDescriptor) {
  ScheduleFiles files;
  files.schedule = ParseJson(R"([
    {"start_time":1000,"service_id":0,"command":6,"status":5},
    {"start_time":1000,"service_id":5,"frequency":600,"status":3}])");
  EXPECT_TRUE(files.setEventStatusFrom(ParseJson(R"({"start":1000,"channel_id":5,"frequency":600})"), 11));
  EXPECT_EQ(files.schedule[1]["status"].asInt(), 11);
  // A descriptor without frequency yields no service id: nothing is touched,
  // in particular not the guide-update entry with service id 0.
  EXPECT_FALSE(files.setEventStatusFrom(ParseJson(R"({"start":1000,"channel_id":5})"), 99));
  EXPECT_EQ(files.schedule[0]["status"].asInt(), 5);
  EXPECT_EQ(files.schedule[1]["status"].asInt(), 11);
}

TEST_F(ScheduleData, LoadersAndEmptyPaths) {
  WriteSchedule(ParseJson(R"([{"start_time":5}])"));
  DtvData data;
  EXPECT_TRUE(data.loadSchedule(paths::ScheduleFile()));
  EXPECT_TRUE(data.scheduleLoaded);
  // An empty path clears the flag and leaves the document alone.
  EXPECT_FALSE(data.loadSchedule(""));
  EXPECT_FALSE(data.scheduleLoaded);
  EXPECT_EQ(data.schedule.size(), 1u);
  EXPECT_FALSE(data.loadRecordIndex(""));
  EXPECT_FALSE(data.loadGuide(paths::GuideDir() + "/epg.1@2"));
  EXPECT_FALSE(data.guideLoaded);

  root_.write(etc("scan.conf"), "{}");
  EXPECT_TRUE(data.loadScanSettings(paths::ScanConfFile()));
  EXPECT_TRUE(data.scanSettingsLoaded);

  data.recordIndex = ParseJson(R"({"start":7})");
  EXPECT_FALSE(data.saveRecordIndex());  // no file bound yet
  EXPECT_FALSE(data.loadRecordIndex(paths::RecordIndexFile()));
  data.recordIndex = ParseJson(R"({"start":7})");
  EXPECT_TRUE(data.saveRecordIndex());
  EXPECT_TRUE(data.loadRecordIndex(paths::RecordIndexFile()));
  EXPECT_EQ(jsonx::IntAt(data.recordIndex, "start"), 7);
}

// Files that are not a schedule list: none of them loads, no operation
// throws or crashes, and a sequence that has nothing to write leaves the
// file byte for byte as it was.
TEST_F(ScheduleData, BrokenScheduleFilesAreNotLoadedAndNotRewritten) {
  const std::string cases[] = {
      "",
      "[{\"start_time\":1000,",
      "{\"start_time\":1000,\"status\":4}",
      "[1,2,3]",
      "[{\"start_time\":4000000000,\"duration\":10,\"status\":4}, 5]",
      "[null]",
      "\"text\"",
      std::string("\x00\x01\xff\xfe[{}]", 8),
  };
  ClockSet(4000000000);
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    root_.write(etc("dtv_schedule.json"), text);
    DtvData data;
    EXPECT_FALSE(data.loadSchedule(paths::ScheduleFile()));
    EXPECT_TRUE(data.schedule.isNull());
    Json::Value next;
    EXPECT_FALSE(data.nextEvent(next));
    EXPECT_EQ(data.eventStatus(4000000000, 0, 0), 0);
    EXPECT_FALSE(data.deleteEventAt(4000000000));
    ScheduleFiles files;
    EXPECT_FALSE(files.loadSchedule(paths::ScheduleFile()));
    EXPECT_FALSE(files.setEventStatus(4000000000, 0, 0, 11));
    Json::Value list;
    files.listEvents(list);
    EXPECT_TRUE(list.isNull());
    EXPECT_FALSE(files.saveSchedule());  // a document that never loaded is not written
    EXPECT_EQ(root_.read(etc("dtv_schedule.json")), text);

    // The daemon's own guide-update entry is never saved over a list that
    // has content but cannot be read: that would drop every recording in it.
    // An empty file holds nothing and gets a fresh list.
    data.ensureUpdateEvent();
    const std::string after = root_.read(etc("dtv_schedule.json"));
    if (text.empty()) {
      DtvData fresh;
      ASSERT_TRUE(fresh.loadSchedule(paths::ScheduleFile())) << after;
      EXPECT_EQ(jsonx::Size(fresh.schedule), 1u);
    } else {
      EXPECT_EQ(after, text);
    }
  }
}

// Members of the wrong type or absurd size read as absent (or as the far
// future they say) without tripping any arithmetic.
TEST_F(ScheduleData, WrongMemberTypesAndHugeNumbers) {
  ClockSet(1000);
  WriteSchedule(ParseJson(R"([
    {"start_time":"2000","duration":100,"status":4},
    {"start_time":3000,"duration":"x","status":"4"},
    {"start_time":1e30,"duration":1e30,"status":4},
    {"start_time":99999999999999999999,"status":4},
    {"start_time":9223372036854774807,"duration":9223372036854775807,"status":5,"event_name":"far"},
    {"start_time":-9223372036854775807,"duration":-9223372036854775807,"status":4},
    {"start_time":2500,"duration":[1],"status":4,"service_id":{"a":1},"event_name":7,"type":"t"}
  ])"));
  const std::string before = root_.read(etc("dtv_schedule.json"));
  DtvData data;
  Json::Value next;
  ASSERT_TRUE(data.nextEvent(next));
  // Entry 6 (duration absent, so it ends at 2500) is the earliest candidate.
  EXPECT_EQ(jsonx::Int64At(next, "start_time"), 2500);
  EXPECT_NE(Log().find("Next[2500,0,0,,0]"), std::string::npos) << Log();
  // Only the entries that read as ended at 4 were marked missed: the first
  // (start "2000" reads 0) and the ones with non-integer times.
  const Json::Value after = ReadSchedule();
  const int expect[] = {23, -1, 23, 23, 5, 23, 4};
  for (Json::ArrayIndex i = 0; i < 7; ++i) {
    if (expect[i] < 0) {
      EXPECT_EQ(after[i]["status"].asString(), "4");
    } else {
      EXPECT_EQ(after[i]["status"].asInt(), expect[i]) << "entry " << i;
    }
  }
  EXPECT_NE(before, root_.read(etc("dtv_schedule.json")));
  ScheduleFiles files;
  ASSERT_TRUE(files.loadSchedule(paths::ScheduleFile()));
  Json::Value scratch;
  EXPECT_TRUE(files.hasConflict(9223372036854775000LL, 100, scratch));  // the "far" entry
  EXPECT_EQ(jsonx::StrAt(scratch, "event_name"), "far");
  files.purgePassed();  // what has not ended: entries 1, 4 and 6
  EXPECT_EQ(files.schedule.size(), 3u);
}

TEST_F(ScheduleData, HundredThousandEntries) {
  ClockSet(500);
  Json::Value list(Json::arrayValue);
  for (int i = 0; i < 100000; ++i) {
    Json::Value e;
    e["start_time"] = 1000 + (100000 - i);
    e["duration"] = 10;
    e["status"] = 4;
    e["command"] = 5;
    list.append(e);
  }
  WriteSchedule(list);
  DtvData data;
  Json::Value next;
  ASSERT_TRUE(data.nextEvent(next));
  EXPECT_EQ(jsonx::Int64At(next, "start_time"), 1001);
  ScheduleFiles files;
  ASSERT_TRUE(files.loadSchedule(paths::ScheduleFile()));
  Json::Value items;
  files.listEvents(items);
  EXPECT_EQ(items.size(), 100000u);
}

}  // namespace

}  // namespace orvodtv
