// The schedule actions, in-process against a stand-in main loop: what they
// write to the schedule files, what they tell the main loop, and what they
// leave alone when they refuse.
#include <gtest/gtest.h>

#include "daemon/api/actions.h"
#include "daemon/schedule/entry.h"
#include "tests/api/actions_fixture.h"

namespace orvodtv {

namespace {

// Service id of "Channel Five", the last field of its channels.conf line; kChannel joins it with
// its frequency as "<service>@<frequency>", the key form that the actions' service and channel
// arguments take.
constexpr int kSid = 5;
constexpr int kFreq = 506000000;
const char* const kChannel = "5@506000000";

// Every test starts from a two-service channel list on one frequency and a guide for service 5
// with a half-hour programme at the top of every hour, so each whole-hour start such as kT1, kT2
// and kT3 names a listed programme, and a start a few seconds off does not.
class ScheduleActions : public ActionsTest {
 protected:
  // Durations in seconds, so kDay is 24 * kHour.
  static constexpr int64_t kHour = 3600;
  static constexpr int64_t kDay = 86400;
  // Thursday 13:00, 14:00, 15:00.
  static constexpr int64_t kT1 = kNow + kHour;
  static constexpr int64_t kT2 = kNow + 2 * kHour;
  static constexpr int64_t kT3 = kNow + 3 * kHour;

  // The guide runs from one day before kNow to fifteen days after it, one event per hour: 16 * 24
  // = 384 events. Each is 1800 seconds long, so consecutive programmes leave a gap rather than
  // touching.
  void SetUp() override {
    ActionsTest::SetUp();
    // News 24 (service 4171) and Channel Five (service 5) share 506000000. The conflict tests
    // therefore put their blocking recordings on 4171, another service of the same frequency.
    root_.write("/var/packages/Vidara/etc/channels.conf",
                "News 24:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:4171\n"
                "Channel Five:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:5\n");
    std::vector<Json::Value> events;
    for (int64_t t = kNow - kDay; t < kNow + 15 * kDay; t += kHour)
      events.push_back(guideEvent(t, 1800, "Show " + std::to_string(t), int(t % 100000)));
    writeGuide(kSid, kFreq, events);
  }

  // Both helpers return the file's raw text. Comparing it before and after a refused action shows
  // that nothing was written, not even a rewrite of the same content.
  std::string scheduleText() { return root_.read("/var/packages/Vidara/etc/dtv_schedule.json"); }
  std::string repeatText() { return root_.read("/var/packages/Vidara/etc/dtv_repeat_schedule.json"); }

  // Start times of the entries that are not blank.
  std::vector<int64_t> scheduledStarts() {
    // Entries are returned in file order. Non-objects and empty objects are skipped, so the slots
    // that deletes leave blank do not count as scheduled.
    std::vector<int64_t> out;
    Json::Value list = readJson("dtv_schedule.json");
    for (Json::ArrayIndex i = 0; i < jsonx::Size(list); ++i)
      if (list[i].isObject() && !list[i].empty()) out.push_back(jsonx::Int64At(list[i], "start_time"));
    return out;
  }

  // Start times go to the actions as decimal text, as a request would carry them.
  static std::string T(int64_t t) { return std::to_string(t); }
};

// ---- schedule_add -------------------------------------------------------

TEST_F(ScheduleActions, AddSkipsZeroItems) {
  // The CommandStub records the code of each message an action sends to the main loop. codes() ==
  // {1} below means exactly one message with code 1.
  CommandStub stub;
  Json::Value reply;
  // The "0" item in the middle is skipped, not refused: the call succeeds and only kT1 and kT2 are
  // stored, in request order.
  EXPECT_TRUE(scheduleAdd(reply, kChannel, (T(kT1) + ",0," + T(kT2)).c_str(), "1026"));
  EXPECT_FALSE(reply.isMember("errno"));
  EXPECT_FALSE(reply.isMember("error_data"));
  EXPECT_EQ(scheduledStarts(), (std::vector<int64_t>{kT1, kT2}));
  // Entry 0 is the kT1 programme. Its service, frequency and channel name come from channels.conf,
  // its uid from the request, and its event name from the guide event at that exact start.
  Json::Value entry = readJson("dtv_schedule.json")[0];
  EXPECT_EQ(entry["command"], 5);
  EXPECT_EQ(entry["status"], 4);
  EXPECT_EQ(entry["service_id"], kSid);
  EXPECT_EQ(entry["frequency"], kFreq);
  EXPECT_EQ(entry["channel"], "Channel Five");
  EXPECT_EQ(entry["uid"], 1026);
  EXPECT_EQ(entry["event_name"], "Show " + T(kT1));
  // One message for the whole batch, not one per stored entry.
  EXPECT_EQ(stub.codes(), std::vector<int>{1});
}

TEST_F(ScheduleActions, AddReportsConflictAndKeepsTheRest) {
  // The entry runs 12:50-13:10 on another service of the same frequency, so it overlaps kT1's
  // 13:00-13:30 but not kT2's 14:00-14:30.
  Json::Value busy = recording(kT1 - 600, 1200, 4171, kFreq);  // 12:50-13:10
  writeSchedule({busy});
  CommandStub stub;
  Json::Value reply;
  // A partial failure returns false without a top-level errno. The items that passed are still
  // saved.
  EXPECT_FALSE(scheduleAdd(reply, kChannel, (T(kT1) + "," + T(kT2)).c_str(), "1026"));
  EXPECT_FALSE(reply.isMember("errno"));
  // error_data is keyed by the start as requested. The 703 entry describes the blocking recording
  // (its start kT1 - 600 and service 4171), not the requested one.
  const Json::Value& failed = M(M(reply, "error_data"), T(kT1).c_str());
  EXPECT_EQ(failed["errno"], 703);
  EXPECT_EQ(failed["start_time"], Json::Int64(kT1 - 600));  // the overlapping entry
  EXPECT_EQ(failed["service_id"], 4171);
  EXPECT_EQ(M(reply, "error_data").size(), 1u);
  // The existing busy entry keeps its place and only kT2 is added after it.
  EXPECT_EQ(scheduledStarts(), (std::vector<int64_t>{kT1 - 600, kT2}));
  // The main loop is still told once, because something was saved.
  EXPECT_EQ(stub.codes(), std::vector<int>{1});
}

TEST_F(ScheduleActions, AddOfAStartTheGuideDoesNotList) {
  writeSchedule({recording(kT3, 1800, kSid, kFreq)});
  const std::string before = scheduleText();
  CommandStub stub;
  Json::Value reply;
  // kT1 + 5 falls five seconds into a programme. The guide lookup needs an exact start, so the
  // item gets 702.
  EXPECT_FALSE(scheduleAdd(reply, kChannel, T(kT1 + 5).c_str(), "1026"));
  EXPECT_EQ(jsonx::Compact(reply), "{\"error_data\":{\"" + T(kT1 + 5) + "\":{\"errno\":702}}}");
  // The file is byte-for-byte unchanged, yet the main loop is still sent code 1 on the next check.
  EXPECT_EQ(scheduleText(), before);
  EXPECT_EQ(stub.codes(), std::vector<int>{1});
}

TEST_F(ScheduleActions, AddPassesTheMainLoopsRefusalOn) {
  CommandStub stub;
  // The CommandStub answers code 1 with 705. scheduleAdd passes that on as its top-level errno and
  // returns false, although the entry is already on disk.
  stub.answer(1, 705);
  Json::Value reply;
  EXPECT_FALSE(scheduleAdd(reply, kChannel, T(kT1).c_str(), "1026"));
  EXPECT_EQ(M(reply, "errno"), 705);
  EXPECT_EQ(scheduledStarts(), std::vector<int64_t>{kT1});  // saved all the same
}

TEST_F(ScheduleActions, AddThatCannotSaveIs704WithoutErrorData) {
  // An empty array on disk lets the test tell a failed save from a truncated file.
  writeSchedule({});
  CommandStub stub;
  Json::Value reply;
  {
    // FileSizeLimit lowers the file-size limit to 16 bytes for this scope only, so writing the
    // schedule fails. The limit is lifted before the checks below.
    FileSizeLimit limit(16);
    // The kT1 + 5 item would normally produce a 702 in error_data. The reply shows that a failed
    // save replaces every per-item result with a bare 704.
    EXPECT_FALSE(scheduleAdd(reply, kChannel, (T(kT1 + 5) + "," + T(kT1)).c_str(), "1026"));
  }
  EXPECT_EQ(jsonx::Compact(reply), "{\"errno\":704}");
  // The earlier empty array survives and no message is sent.
  EXPECT_EQ(readJson("dtv_schedule.json"), Json::Value(Json::arrayValue));
  EXPECT_TRUE(stub.codes().empty());
}

// ---- schedule_repeat_add ------------------------------------------------

TEST_F(ScheduleActions, RepeatAddStoresTheSchedule) {
  CommandStub stub;
  Json::Value reply;
  // The arguments are service, start, uid, isweekly, weekday flags and end date. The start must be
  // a listed programme's start.
  EXPECT_TRUE(scheduleRepeatAdd(reply, kChannel, T(kT1).c_str(), "1026", "true",
                                "0,1,0,0,1,0,0", "2024-04-30"));
  EXPECT_FALSE(reply.isMember("errno"));
  // title, duration and description come from the guide event, and start_date is kNow's calendar
  // day. A new schedule has lastcreatetime 0. A weekly one has status 19; RepeatAddIsWeeklyForms
  // shows that a daily one gets 20.
  Json::Value want;
  want["title"] = "Show " + T(kT1);
  want["start_time"] = Json::Int64(kT1);
  want["duration"] = 1800;
  want["description"] = "Show " + T(kT1) + " (description)";
  want["id"] = kSid;
  want["frequency"] = kFreq;
  want["uid"] = 1026;
  want["channel_name"] = "Channel Five";
  want["isweekly"] = true;
  want["start_date"] = "2024-03-14";
  want["weekdaystatus"] = "0,1,0,0,1,0,0";
  want["lastcreatetime"] = 0;
  want["end_date"] = "2024-04-30";
  want["status"] = 19;
  Json::Value list(Json::arrayValue);
  list.append(want);
  EXPECT_EQ(readJson("dtv_repeat_schedule.json"), list);
  EXPECT_EQ(stub.codes(), std::vector<int>{1});
}

// "isweekly" other than "true" is stored as daily, but anything other than
// "false" makes the overlap check follow the weekday flags.
TEST_F(ScheduleActions, RepeatAddIsWeeklyForms) {
  // Friday 13:10, on the flags' one free weekday.
  writeSchedule({recording(kT1 + kDay + 600, 600, 4171, kFreq)});
  // verdict is the expected return value and errnoWant the errno of a refusal. storedWeekly and
  // status are the values written for a stored schedule.
  struct Case {
    const char* isweekly;
    bool verdict;
    int errnoWant;
    bool storedWeekly;
    int status;
  } cases[] = {
      {"true", true, 0, true, 19},
      {"yes", true, 0, false, 20},
      {"", true, 0, false, 20},
      {"false", false, 703, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.isweekly);
    // Each case starts without a repeat file, so a schedule stored by an earlier case cannot
    // conflict with this one.
    unlink(root_.etc("dtv_repeat_schedule.json").c_str());
    CommandStub stub;
    Json::Value reply;
    EXPECT_EQ(scheduleRepeatAdd(reply, kChannel, T(kT1).c_str(), "1026", c.isweekly,
                                "1,1,1,1,1,0,1", "1"),
              c.verdict);
    // "false" makes the daily overlap check hit Friday's busy recording. The refusal writes no
    // file and sends nothing.
    if (!c.verdict) {
      EXPECT_EQ(jsonx::Compact(reply), "{\"errno\":" + std::to_string(c.errnoWant) + "}");
      EXPECT_FALSE(root_.exists("/var/packages/Vidara/etc/dtv_repeat_schedule.json"));
      EXPECT_TRUE(stub.codes().empty());
      continue;
    }
    // "yes" and "" pass the overlap check by the weekday flags like "true", but they are stored as
    // daily with status 20. The flags are stored verbatim in either case.
    Json::Value stored = readJson("dtv_repeat_schedule.json")[0];
    EXPECT_EQ(stored["isweekly"], c.storedWeekly);
    EXPECT_EQ(stored["status"], c.status);
    EXPECT_EQ(stored["weekdaystatus"], "1,1,1,1,1,0,1");
    EXPECT_EQ(stub.codes(), std::vector<int>{1});
  }
}

TEST_F(ScheduleActions, RepeatAddConflictsWithAnotherRepeatSchedule) {
  CommandStub stub;
  Json::Value first;
  // The first, daily schedule must be stored, or the second call would have nothing to conflict
  // with.
  ASSERT_TRUE(scheduleRepeatAdd(first, kChannel, T(kT1).c_str(), "1026", "false", "", "1"));
  Json::Value second;
  // A week later, the same hour: the daily schedule already has that day.
  EXPECT_FALSE(scheduleRepeatAdd(second, kChannel, T(kT1 + 7 * kDay).c_str(), "1026", "false",
                                 "", "1"));
  // A repeat schedule conflicts with another repeat schedule, not only with single recordings. The
  // second one is not stored.
  EXPECT_EQ(M(second, "errno"), 703);
  EXPECT_EQ(readJson("dtv_repeat_schedule.json").size(), 1u);
}

// A daily recurrence from the end of time: the overlap check walks its
// fifteen days past the int64 range.  Those sums must saturate (the
// sanitizer build stops on a wrapped one); the schedule is then stored like
// any other, though it has no calendar day to ever run on.
TEST_F(ScheduleActions, RepeatAddAtTheEndOfTime) {
  // One start three days short of INT64_MAX, and one a single second short, where even start +
  // duration passes the range.
  const int64_t kStarts[] = {INT64_MAX - 3 * kDay, INT64_MAX - 1};
  for (int64_t start : kStarts) {
    SCOPED_TRACE(start);
    unlink(root_.etc("dtv_repeat_schedule.json").c_str());
    // The guide is replaced by a single event at that start, so the exact-start lookup finds it.
    writeGuide(kSid, kFreq, {guideEvent(start, 1800, "Last")});
    CommandStub stub;
    Json::Value reply;
    // On failure the reply is printed, which shows the errno that stopped the add.
    ASSERT_TRUE(scheduleRepeatAdd(reply, kChannel, T(start).c_str(), "1026", "false", "", "1"))
        << jsonx::Compact(reply);
    Json::Value stored = readJson("dtv_repeat_schedule.json");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["start_time"], Json::Int64(start));
    EXPECT_EQ(stored[0]["duration"], 1800);
    EXPECT_EQ(stub.codes(), std::vector<int>{1});
  }
}

TEST_F(ScheduleActions, RepeatAddThatCannotSaveIs704AndTellsNoOne) {
  CommandStub stub;
  Json::Value reply;
  {
    FileSizeLimit limit(16);
    // No repeat file exists beforehand. A failed save must leave it absent or empty and send
    // nothing.
    EXPECT_FALSE(scheduleRepeatAdd(reply, kChannel, T(kT1).c_str(), "1026", "false", "", "1"));
  }
  EXPECT_EQ(jsonx::Compact(reply), "{\"errno\":704}");
  EXPECT_TRUE(stub.codes().empty());
  EXPECT_TRUE(repeatText().empty());
}

TEST_F(ScheduleActions, RepeatAddReportsTheMainLoopsAnswerBesideSuccess) {
  CommandStub stub;
  stub.answer(1, 705);
  Json::Value reply;
  // Unlike scheduleAdd, this action returns true when the main loop answers 705 and only puts the
  // answer in errno.
  EXPECT_TRUE(scheduleRepeatAdd(reply, kChannel, T(kT1).c_str(), "1026", "false", "", "1"));
  EXPECT_EQ(M(reply, "errno"), 705);
}

TEST_F(ScheduleActions, RepeatAddRefusals) {
  // t1x has letters after valid digits and t1plus is one second past a listed start. Each must be
  // refused as a whole, not parsed as a prefix or rounded to a programme.
  const std::string t1 = T(kT1), t1x = t1 + "x", t1plus = T(kT1 + 1);
  struct Case {
    const char* name;
    const char* service;
    const char* start;
    const char* uid;
    const char* isweekly;
    const char* weekdays;
    const char* end;
    int want;
  } cases[] = {
      {"service missing", nullptr, t1.c_str(), "1026", "false", "", "1", 402},
      {"service unsplittable", "5@", t1.c_str(), "1026", "false", "", "1", 402},
      {"start missing", kChannel, nullptr, "1026", "false", "", "1", 404},
      {"start zero", kChannel, "0", "1026", "false", "", "1", 404},
      {"start negative", kChannel, "-5", "1026", "false", "", "1", 404},
      {"start with letters", kChannel, t1x.c_str(), "1026", "false", "", "1", 404},
      {"start overflowing", kChannel, "99999999999999999999", "1026", "false", "", "1", 404},
      {"uid missing", kChannel, t1.c_str(), nullptr, "false", "", "1", 408},
      {"uid zero", kChannel, t1.c_str(), "0", "false", "", "1", 408},
      {"uid negative", kChannel, t1.c_str(), "-1026", "false", "", "1", 408},
      {"uid letters", kChannel, t1.c_str(), "abc", "false", "", "1", 408},
      {"isweekly missing", kChannel, t1.c_str(), "1026", nullptr, "", "1", 408},
      {"weekdays missing", kChannel, t1.c_str(), "1026", "false", nullptr, "1", 408},
      {"end date missing", kChannel, t1.c_str(), "1026", "false", "", nullptr, 408},
      {"end date month overflowing", kChannel, t1.c_str(), "1026", "false", "", "2027--99999999999-1", 408},
      {"end date off the calendar", kChannel, t1.c_str(), "1026", "false", "", "2024-02-30", 408},
      {"end date not a date", kChannel, t1.c_str(), "1026", "false", "", "0", 408},
      {"no guide for the channel", "6@506000000", t1.c_str(), "1026", "false", "", "1", 604},
      {"no programme at that start", kChannel, t1plus.c_str(), "1026", "false", "", "1", 604},
  };
  // One CommandStub spans every case, so the final check proves that none of these refusals sent
  // anything.
  CommandStub stub;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value reply;
    EXPECT_FALSE(scheduleRepeatAdd(reply, c.service, c.start, c.uid, c.isweekly, c.weekdays, c.end));
    EXPECT_EQ(jsonx::Compact(reply), "{\"errno\":" + std::to_string(c.want) + "}");
  }
  // With valid arguments, a running scan alone yields 504.
  State().state = STATE_SCANNING;
  Json::Value scanning;
  EXPECT_FALSE(scheduleRepeatAdd(scanning, kChannel, t1.c_str(), "1026", "false", "", "1"));
  EXPECT_EQ(M(scanning, "errno"), 504);
  // The state goes back to idle, so the next refusal can only come from the missing dongle (507).
  State().state = STATE_IDLE;
  setDongle(false);
  Json::Value noDongle;
  EXPECT_FALSE(scheduleRepeatAdd(noDongle, kChannel, t1.c_str(), "1026", "false", "", "1"));
  EXPECT_EQ(M(noDongle, "errno"), 507);

  // No refusal creates the repeat file.
  EXPECT_FALSE(root_.exists("/var/packages/Vidara/etc/dtv_repeat_schedule.json"));
  EXPECT_TRUE(stub.codes().empty());
}

// ---- schedule_repeat_edit -----------------------------------------------

class RepeatEdit : public ScheduleActions {
 protected:
  // A daily schedule whose occurrence of today started half an hour ago and
  // is being recorded now.
  static constexpr int64_t kStart = kNow - 1800;

  // Adds a daily schedule whose lastcreatetime equals kStart, so today's occurrence is already
  // created. Its recording runs 11:30-12:30 with status 3 in the schedule file.
  void SetUp() override {
    ScheduleActions::SetUp();
    Json::Value r;
    r["title"] = "Daily";
    r["start_time"] = Json::Int64(kStart);
    r["duration"] = 3600;
    r["description"] = "";
    r["id"] = kSid;
    r["frequency"] = kFreq;
    r["uid"] = 1026;
    r["channel_name"] = "Channel Five";
    r["isweekly"] = false;
    r["start_date"] = "2024-03-14";
    r["weekdaystatus"] = "1,1,1,1,1,1,1";
    r["lastcreatetime"] = Json::Int64(kStart);
    r["end_date"] = "1";
    r["status"] = 20;
    Json::Value list(Json::arrayValue);
    list.append(r);
    writeJson("dtv_repeat_schedule.json", list);
    writeSchedule({recording(kStart, 3600, kSid, kFreq, 3)});
  }
};

TEST_F(RepeatEdit, BesideItsRunningRecording) {
  const std::string scheduleBefore = scheduleText();
  CommandStub stub;
  Json::Value reply;
  // The schedule is found by service and start. The edit rewrites recurrence and end date, and
  // keeps start_time, lastcreatetime and title.
  EXPECT_TRUE(scheduleRepeatEdit(reply, kChannel, T(kStart).c_str(), "1026", "true",
                                 "0,1,1,1,1,1,0", "2024-03-29"));
  EXPECT_FALSE(reply.isMember("errno"));
  Json::Value r = readJson("dtv_repeat_schedule.json")[0];
  EXPECT_EQ(r["start_time"], Json::Int64(kStart));
  EXPECT_EQ(r["lastcreatetime"], Json::Int64(kStart));
  EXPECT_EQ(r["isweekly"], true);
  // Switching to weekly turns status 20 into 19, the same values that scheduleRepeatAdd stores.
  EXPECT_EQ(r["status"], 19);
  EXPECT_EQ(r["weekdaystatus"], "0,1,1,1,1,1,0");
  EXPECT_EQ(r["end_date"], "2024-03-29");
  EXPECT_EQ(r["title"], "Daily");
  EXPECT_EQ(scheduleText(), scheduleBefore);  // the running entry is untouched on disk
  // A successful edit tells the main loop once, with code 1.
  EXPECT_EQ(stub.codes(), std::vector<int>{1});
}

TEST_F(RepeatEdit, ConflictWithAPendingRecording) {
  // Tomorrow's occurrence would overlap this one.
  writeSchedule({recording(kStart, 3600, kSid, kFreq, 3), recording(kStart + kDay + 600, 600, 4171, kFreq)});
  const std::string before = repeatText();
  CommandStub stub;
  Json::Value reply;
  EXPECT_FALSE(scheduleRepeatEdit(reply, kChannel, T(kStart).c_str(), "1026", "false",
                                  "1,1,1,1,1,1,1", "1"));
  // A conflict refuses the whole edit: the repeat file is unchanged and no message is sent.
  EXPECT_EQ(jsonx::Compact(reply), "{\"errno\":703}");
  EXPECT_EQ(repeatText(), before);
  EXPECT_TRUE(stub.codes().empty());
}

TEST_F(RepeatEdit, Refusals) {
  const std::string start = T(kStart), startPlus = T(kStart + 1);
  struct Case {
    const char* name;
    const char* service;
    const char* start;
    const char* isweekly;
    int want;
  } cases[] = {
      {"service missing", nullptr, start.c_str(), "false", 402},
      {"service unsplittable", "abc@def", start.c_str(), "false", 402},
      {"start missing", kChannel, nullptr, "false", 404},
      {"start not a number", kChannel, "abc", "false", 404},
      {"recurrence missing", kChannel, start.c_str(), nullptr, 408},
      {"no schedule at that start", kChannel, startPlus.c_str(), "false", 606},
      {"no schedule on that channel", "6@506000000", start.c_str(), "false", 606},
      {"other frequency", "5@514000000", start.c_str(), "false", 606},
  };
  const std::string before = repeatText();
  CommandStub stub;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value reply;
    EXPECT_FALSE(scheduleRepeatEdit(reply, c.service, c.start, "1026", c.isweekly, "1,1,1,1,1,1,1", "1"));
    EXPECT_EQ(jsonx::Compact(reply), "{\"errno\":" + std::to_string(c.want) + "}");
  }
  // The end date is the only faulty argument here, and it gets 408 like the other recurrence
  // faults.
  Json::Value malformed;
  EXPECT_FALSE(scheduleRepeatEdit(malformed, kChannel, start.c_str(), "1026", "false",
                                  "1,1,1,1,1,1,1", "2027--99999999999-1"));
  EXPECT_EQ(jsonx::Compact(malformed), "{\"errno\":408}");
  EXPECT_EQ(repeatText(), before);
  EXPECT_TRUE(stub.codes().empty());
}

TEST_F(RepeatEdit, FrequencyZeroMatchesTheSchedule) {
  CommandStub stub;
  Json::Value reply;
  // Frequency 0 in "5@0" matches the stored 506000000. The uid may be missing on edit, which
  // scheduleAdd and scheduleRepeatAdd refuse with 408.
  EXPECT_TRUE(scheduleRepeatEdit(reply, "5@0", T(kStart).c_str(), nullptr, "false", "", "2024-03-20"));
  EXPECT_EQ(readJson("dtv_repeat_schedule.json")[0]["end_date"], "2024-03-20");
}

TEST_F(RepeatEdit, ThatCannotSaveIs704AndTellsNoOne) {
  const std::string before = repeatText();
  CommandStub stub;
  Json::Value reply;
  {
    // The 16-byte limit makes the rewrite fail. The old repeat text must survive intact and
    // nothing is sent.
    FileSizeLimit limit(16);
    EXPECT_FALSE(scheduleRepeatEdit(reply, kChannel, T(kStart).c_str(), "1026", "false", "", "1"));
  }
  EXPECT_EQ(jsonx::Compact(reply), "{\"errno\":704}");
  EXPECT_EQ(repeatText(), before);
  EXPECT_TRUE(stub.codes().empty());
}

// ---- schedule_list, schedule_delete, schedule_delete_passed -------------

TEST_F(ScheduleActions, ListOfAnEmptyScheduleIsNull) {
  // An empty array and a missing file (after the unlink below) both list as null, not as an empty
  // array.
  writeSchedule({});
  Json::Value reply;
  EXPECT_TRUE(scheduleList(reply));
  EXPECT_EQ(jsonx::Compact(reply), "{\"list\":null}");
  unlink(root_.etc("dtv_schedule.json").c_str());
  Json::Value missing;
  EXPECT_TRUE(scheduleList(missing));
  EXPECT_EQ(jsonx::Compact(missing), "{\"list\":null}");
}

TEST_F(ScheduleActions, ListShowsRecordingsOnly) {
  // The schedule holds one recording, an empty slot and a guide-update entry. Only the recording
  // is listed.
  const Json::Value update = sched::GuideUpdateEntry(kNow + kDay);
  writeSchedule({recording(kT1, 1800, kSid, kFreq, 18), Json::Value(Json::objectValue), update});
  Json::Value reply;
  EXPECT_TRUE(scheduleList(reply));
  ASSERT_EQ(M(reply, "list").size(), 1u);
  // A listed entry's id is the "<service>@<frequency>" key. The status is reported as 10 although
  // the file holds 18, so listing maps stored statuses instead of copying them.
  EXPECT_EQ(M(reply, "list")[0]["id"], kChannel);
  EXPECT_EQ(M(reply, "list")[0]["status"], 10);
}

TEST_F(ScheduleActions, DeleteMoreStartTimesThanChannelsChangesNothing) {
  writeSchedule({recording(kT1, 1800, kSid, kFreq), recording(kT2, 1800, kSid, kFreq)});
  const std::string before = scheduleText();
  CommandStub stub;
  Json::Value reply;
  // Starts and channel keys pair by position. Two starts against one key are refused with 402
  // before anything is deleted or sent.
  EXPECT_FALSE(scheduleDelete(reply, (T(kT1) + "," + T(kT2)).c_str(), kChannel));
  EXPECT_EQ(jsonx::Compact(reply), "{\"errno\":402}");
  EXPECT_EQ(scheduleText(), before);
  EXPECT_TRUE(stub.codes().empty());
}

// Each case deletes from a fresh pair of entries at kT1 and kT2, both on service 5 at kFreq.
TEST_F(ScheduleActions, DeleteCases) {
  struct Case {
    const char* name;
    std::string starts;
    const char* channels;
    std::vector<int64_t> left;  // starts still scheduled afterwards
    std::string reply;          // compact, without "success"
  } cases[] = {
      {"one of two", T(kT1), kChannel, {kT2}, "{\"errno\":0}"},
      {"both", T(kT2) + "," + T(kT1), "5@506000000,5@506000000", {}, "{\"errno\":0}"},
      {"frequency 0 matches any", T(kT1), "5@0", {kT2}, "{\"errno\":0}"},
      {"wrong frequency", T(kT1), "5@514000000", {kT1, kT2},
       "{\"errno\":0,\"error_data\":{\"" + T(kT1) + "\":{\"errno\":702}}}"},
      {"nothing at that start", T(kT3), kChannel, {kT1, kT2},
       "{\"errno\":0,\"error_data\":{\"" + T(kT3) + "\":{\"errno\":702}}}"},
      {"unsplittable id pairs as 0 and 0", T(kT1), "abc", {kT1, kT2},
       "{\"errno\":0,\"error_data\":{\"" + T(kT1) + "\":{\"errno\":702}}}"},
      {"empty items skipped", "," + T(kT1) + ",,", ",,5@506000000,", {kT2}, "{\"errno\":0}"},
      {"no start items", ",,,", kChannel, {kT1, kT2}, "{\"errno\":0}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeSchedule({recording(kT1, 1800, kSid, kFreq), recording(kT2, 1800, kSid, kFreq)});
    CommandStub stub;
    Json::Value reply;
    EXPECT_TRUE(scheduleDelete(reply, c.starts.c_str(), c.channels));
    EXPECT_EQ(jsonx::Compact(reply), c.reply);
    EXPECT_EQ(scheduledStarts(), c.left);
    // Even a delete that removed nothing sends one message with code 1.
    EXPECT_EQ(stub.codes(), std::vector<int>{1});
  }
}

// With a uid (a plain user's request, forwarded by the web program) the
// daemon deletes only that user's entries, whatever the list looks like by
// the time the request is served: the same service at one start on two
// frequencies, the first entry 1026's, the second 2000's, and a guide-update
// entry (no uid) at the same start.
TEST_F(ScheduleActions, DeleteWithAUidReachesOnlyThatUsersEntries) {
  // The second user's entry is on another frequency, so "5@0" (any frequency) is needed to reach
  // it.
  Json::Value theirs = recording(kT1, 1800, kSid, 514000000);
  theirs["uid"] = 2000;
  // Built by hand with command 6 and no uid, sharing kT1 and service 5 with both recordings.
  Json::Value update;
  update["start_time"] = static_cast<Json::Int64>(kT1);
  update["duration"] = 1800;
  update["command"] = 6;
  update["status"] = 5;
  update["service_id"] = kSid;
  const std::string miss = "{\"errno\":702}";
  struct Case {
    const char* name;
    const char* channels;
    std::string starts;
    const char* uid;  // null: none sent
    int deleted;      // entries deleted
    bool mine_left, theirs_left;
    std::string reply;
  } cases[] = {
      {"own pair twice with frequency 0", "5@0,5@0", T(kT1) + "," + T(kT1), "1026", 1, false, true,
       "{\"errno\":0,\"error_data\":{\"" + T(kT1) + "\":" + miss + "}}"},
      {"the other user's entry, listed second", "5@0", T(kT1), "2000", 1, true, false,
       "{\"errno\":0}"},
      {"a user without entries", "5@0", T(kT1), "3000", 0, true, true,
       "{\"errno\":0,\"error_data\":{\"" + T(kT1) + "\":" + miss + "}}"},
      {"no uid: first matches in turn", "5@0,5@0", T(kT1) + "," + T(kT1), nullptr, 2, false, false,
       "{\"errno\":0}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeSchedule({recording(kT1, 1800, kSid, kFreq), theirs, update});
    CommandStub stub;
    Json::Value reply;
    EXPECT_TRUE(scheduleDelete(reply, c.starts.c_str(), c.channels, c.uid));
    EXPECT_EQ(jsonx::Compact(reply), c.reply);
    Json::Value list = readJson("dtv_schedule.json");
    // Counts the non-empty entries left and notes which owners and whether a command-6 entry
    // survive.
    int left = 0;
    bool mine = false, other = false, guide = false;
    for (Json::ArrayIndex i = 0; i < jsonx::Size(list); ++i) {
      if (!list[i].isObject() || list[i].empty()) continue;
      ++left;
      mine = mine || jsonx::IntAt(list[i], "uid") == 1026;
      other = other || jsonx::IntAt(list[i], "uid") == 2000;
      guide = guide || jsonx::IntAt(list[i], "command") == 6;
    }
    EXPECT_EQ(left, 3 - c.deleted);
    EXPECT_EQ(mine, c.mine_left);
    EXPECT_EQ(other, c.theirs_left);
    // The guide update shares the start and service but has no owner; only
    // the unbounded request's third match could reach it.
    EXPECT_TRUE(guide);
  }
  // A uid that is no number is refused before anything is deleted.
  writeSchedule({recording(kT1, 1800, kSid, kFreq)});
  const std::string before = scheduleText();
  Json::Value reply;
  // A uid with trailing letters is refused with 408 and the file is unchanged.
  EXPECT_FALSE(scheduleDelete(reply, T(kT1).c_str(), kChannel, "1026x"));
  EXPECT_EQ(jsonx::Compact(reply), "{\"errno\":408}");
  EXPECT_EQ(scheduleText(), before);
}

TEST_F(ScheduleActions, DeleteReportsTheMainLoopsAnswer) {
  writeSchedule({recording(kT1, 1800, kSid, kFreq)});
  CommandStub stub;
  // The 705 answer is reported, yet the call returns true and the entry is already gone.
  stub.answer(1, 705);
  Json::Value reply;
  EXPECT_TRUE(scheduleDelete(reply, T(kT1).c_str(), kChannel));
  EXPECT_EQ(M(reply, "errno"), 705);
  EXPECT_EQ(scheduledStarts(), std::vector<int64_t>{});
}

TEST_F(ScheduleActions, DeleteRefusals) {
  writeSchedule({recording(kT1, 1800, kSid, kFreq)});
  const std::string before = scheduleText();
  // t1bad pairs a valid start with "1x". One bad item refuses the whole request, so the valid kT1
  // entry is not deleted either.
  const std::string t1 = T(kT1), t1bad = T(kT1) + ",1x";
  CommandStub stub;
  struct Case {
    const char* name;
    const char* starts;
    const char* channels;
    int want;
  } cases[] = {
      {"start missing", nullptr, kChannel, 404},
      {"start not a number", "abc", kChannel, 404},
      {"one item not a number", t1bad.c_str(), "5@506000000,5@506000000", 404},
      {"no channel ids", t1.c_str(), nullptr, 402},
      {"only commas as channel ids", t1.c_str(), ",,,", 402},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value reply;
    EXPECT_FALSE(scheduleDelete(reply, c.starts, c.channels));
    EXPECT_EQ(jsonx::Compact(reply), "{\"errno\":" + std::to_string(c.want) + "}");
  }
  State().state = STATE_SCANNING;
  Json::Value scanning;
  EXPECT_FALSE(scheduleDelete(scanning, T(kT1).c_str(), kChannel));
  EXPECT_EQ(M(scanning, "errno"), 504);
  // No refusal, including the one during the scan, changed the file or sent a message.
  EXPECT_EQ(scheduleText(), before);
  EXPECT_TRUE(stub.codes().empty());
}

TEST_F(ScheduleActions, DeletePassedPurgesWithoutTellingTheMainLoop) {
  // The entries end at kNow - kHour, in the future, and exactly at kNow. Both the first and the
  // last are purged, so an entry ending at the current second counts as passed.
  writeSchedule({recording(kNow - 2 * kHour, kHour, kSid, kFreq, 11), recording(kT1, 1800, kSid, kFreq),
                 recording(kNow - 1800, 1800, kSid, kFreq, 23)});
  CommandStub stub;
  Json::Value reply;
  EXPECT_TRUE(scheduleDeletePassed(reply));
  EXPECT_FALSE(reply.isMember("errno"));
  EXPECT_EQ(scheduledStarts(), std::vector<int64_t>{kT1});
  // Purging passed entries sends the main loop nothing.
  EXPECT_TRUE(stub.codes().empty());
}

TEST_F(ScheduleActions, ScanRefusesEveryScheduleChange) {
  writeSchedule({recording(kT1, 1800, kSid, kFreq)});
  const std::string before = scheduleText();
  State().state = STATE_SCANNING;
  CommandStub stub;
  Json::Value add, list, passed;
  // During a scan even listing is refused. Every call gets 504, the file stays unchanged and
  // nothing is sent.
  EXPECT_FALSE(scheduleAdd(add, kChannel, T(kT2).c_str(), "1026"));
  EXPECT_FALSE(scheduleList(list));
  EXPECT_FALSE(scheduleDeletePassed(passed));
  for (const Json::Value* r : {&add, &list, &passed}) EXPECT_EQ(M(*r, "errno"), 504);
  EXPECT_EQ(scheduleText(), before);
  EXPECT_TRUE(stub.codes().empty());
}

TEST_F(ScheduleActions, AddRefusals) {
  writeSchedule({recording(kT3, 1800, kSid, kFreq)});
  const std::string before = scheduleText();
  // t1bad appends an item with trailing letters to a valid start, so the whole list must be
  // refused, not just the bad item.
  const std::string t1 = T(kT1), t1bad = t1 + ",12ab";
  struct Case {
    const char* name;
    const char* service;
    const char* starts;
    const char* uid;
    int want;
  } cases[] = {
      {"service missing", nullptr, t1.c_str(), "1026", 402},
      {"service empty", "", t1.c_str(), "1026", 402},
      {"service overflowing", "99999999999@1", t1.c_str(), "1026", 402},
      {"service is an at sign", "@", t1.c_str(), "1026", 402},
      {"start missing", kChannel, nullptr, "1026", 404},
      {"start letters", kChannel, "abc", "1026", 404},
      {"start item with letters", kChannel, t1bad.c_str(), "1026", 404},
      {"uid missing", kChannel, t1.c_str(), nullptr, 408},
      {"uid letters", kChannel, t1.c_str(), "12ab", 408},
      {"uid overflowing", kChannel, t1.c_str(), "99999999999", 408},
      {"no guide", "6@506000000", t1.c_str(), "1026", 604},
  };
  CommandStub stub;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value reply;
    EXPECT_FALSE(scheduleAdd(reply, c.service, c.starts, c.uid));
    EXPECT_EQ(jsonx::Compact(reply), "{\"errno\":" + std::to_string(c.want) + "}");
  }
  // After every argument refusal, a valid request still fails with 507 once the dongle is gone.
  // The kT3 entry and the file text are untouched.
  setDongle(false);
  Json::Value noDongle;
  EXPECT_FALSE(scheduleAdd(noDongle, kChannel, t1.c_str(), "1026"));
  EXPECT_EQ(M(noDongle, "errno"), 507);
  EXPECT_EQ(scheduleText(), before);
  EXPECT_TRUE(stub.codes().empty());
}

}  // namespace

}  // namespace orvodtv
