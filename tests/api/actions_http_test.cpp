// The actions over HTTP against the real daemon in a temporary root: the
// bad-input table, and the edge cases of the schedule, guide, channel and
// scan actions as a client sees them.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>

#include "tests/api/actions_http_support.h"

namespace orvodtv {

namespace {

using namespace actions_http;

// ---- bad input ----------------------------------------------------------

// What a bad value is, as far as the actions can tell.
enum Kind { kMissing, kNotNumber, kCommas, kNegative, kZero, kPositive };

// One bad value: a label for the trace, the text to send (null leaves the key out), and the Kind
// that the rules in Table switch on to choose the expected reply.
struct Bad {
  const char* name;
  const char* text;  // null: the key is left out
  Kind kind;
};

// 512 sevens, far too many digits for any integer, so the actions treat it as not a number; it
// sits at namespace scope so the c_str() pointer kept in BadValues stays valid for the whole run.
const std::string kDigits512(512, '7');

// Built once as a function-local static, so its pointers into kDigits512 and the literals live as
// long as the program; every entry is tried against every parameter that has a rule.
const std::vector<Bad>& BadValues() {
  static const std::vector<Bad> v = {
      {"missing", nullptr, kMissing},
      {"empty", "", kMissing},  // a value of size 0 is no value
      {"512 digits", kDigits512.c_str(), kNotNumber},
      {"negative", "-5", kNegative},
      {"letters", "abc", kNotNumber},
      {"commas only", ",,,", kCommas},
      {"at sign", "@", kNotNumber},
      {"1@", "1@", kNotNumber},
      {"@5", "@5", kNotNumber},
      {"abc@def", "abc@def", kNotNumber},
      {"99999999999@1", "99999999999@1", kNotNumber},
      {"2024021", "2024021", kPositive},
      {"abcdefgh", "abcdefgh", kNotNumber},
      {"00000000", "00000000", kZero},
      {"20241301", "20241301", kPositive},
  };
  return v;
}

// No expected errno takes INT_MIN, so Check reads it as "the reply must have no errno member at
// all".
constexpr int kNoErrno = INT_MIN;

// The expected shape of one reply, plus whether the schedule files may change; when mayWrite is
// false, run compares both files byte for byte before and after the call.
struct Want {
  int err;         // kNoErrno: no "errno" member
  bool success;
  bool errorData;  // "error_data" present
  bool mayWrite;   // the schedule files may change
};
// A refusal carries the errno, success false, no error_data, and must leave the files untouched.
Want Refuse(int code) { return {code, false, false, false}; }
// Success with no errno member; writes says whether the action may rewrite the schedule files.
Want Ok(bool writes) { return {kNoErrno, true, false, writes}; }
// The schedule_add reply when items fail one by one: no top-level errno, success false, and the
// failures listed under error_data.
const Want kAddItemsFailed = {kNoErrno, false, true, false};
// schedule_delete reports success with errno 0 rather than leaving the member out.
const Want kDeleteAccepted = {0, true, false, true};
// The same errno 0 and success, but error_data names what was not found and nothing is written.
const Want kDeleteNotFound = {0, true, true, false};

using Rule = std::function<Want(const Bad&)>;

// One row of the table: a baseline request and its expected reply, the rule for each parameter
// mapping a bad value to its reply, and the reply when every parameter is left out.
struct ActionCase {
  std::string action;
  std::vector<std::pair<std::string, std::string>> baseline;  // a request that succeeds
  Want baselineWant;
  std::map<std::string, Rule> rules;  // per parameter: the answer to a bad value
  Want allMissing;
};

// Formats t as YYYYMMDD in UTC, which agrees with the daemon because it runs with TZ=UTC; buf
// holds the eight digits plus the terminating NUL.
std::string Date(time_t t) {
  char buf[16];
  struct tm tm {};
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// The rows take the Baseline so requests line up with its files: schedule_add's base + 4 h hits a
// guide programme (one starts every hour) and stays clear of the half-hour recording at base + 3
// h.
std::vector<ActionCase> Table(const Baseline& b) {
  // Any bad service_id is refused with 402, including a missing one.
  Rule serviceId = [](const Bad&) { return Refuse(402); };
  // Only a missing value is refused; any other text is accepted and the repeat schedule is
  // written.
  Rule recurrence = [](const Bad& v) { return v.kind == kMissing ? Refuse(408) : Ok(true); };
  // No bad value is "1" or a day of the calendar: every one is refused.
  Rule endDate = [](const Bad&) { return Refuse(408); };
  // The broadcast actions answer 405 whatever protocol value is sent.
  Rule protocol = [](const Bad&) { return Refuse(405); };
  // base + 5 h is a free guide hour, apart from the baseline repeat at base + 2 days + 8 h;
  // end_date "1" matches the baseline repeat.
  std::vector<std::pair<std::string, std::string>> repeatParams = {
      {"service_id", kChannel}, {"start_time", T(b.repeatAddStart())}, {"uid", "1026"},
      {"isweekly", "false"}, {"weekdaystatus", "1,1,1,1,1,1,1"}, {"end_date", "1"}};
  // The edit reuses the add parameters, changing them by position: index 1 is start_time and index
  // 5 is end_date, so reordering repeatParams would change the wrong values.
  std::vector<std::pair<std::string, std::string>> editParams = repeatParams;
  // The edit must name the start of an existing repeat schedule, here the baseline one.
  editParams[1].second = T(b.repeatStart());
  // A calendar date, so the baseline edit exercises the dated form of end_date rather than "1".
  editParams[5].second = "2031-12-31";

  // The rows for actions without parameters still run the "every parameter missing" case; their
  // baseline and allMissing replies are the same.
  return {
      {"get_guide",
       {{"service_id", kChannel}, {"date", Date(b.base)}},
       Ok(false),
       {{"service_id", serviceId},
        // An impossible month is normalised by the calendar, like 30 February.
        {"date", [](const Bad& v) { return std::string(v.name) == "20241301" ? Ok(false) : Refuse(403); }}},
       Refuse(402)},
      {"schedule_add",
       {{"service_id", kChannel}, {"start_time", T(b.recordingStart() + 3600)}, {"uid", "1026"}},
       Ok(true),
       {{"service_id", serviceId},
        {"start_time",
         [](const Bad& v) {
           // A comma list such as ",,," or a zero start gives no item, so the reply is plain
           // success with nothing written; -5, 2024021 and 20241301 parse but match no guide
           // programme.
           switch (v.kind) {
             case kMissing:
             case kNotNumber: return Refuse(404);
             case kCommas:
             case kZero: return Ok(false);  // no item to schedule
             default: return kAddItemsFailed;  // no programme starts then: 702
           }
         }},
        {"uid",
         [](const Bad& v) {
           // Any value that parses as a number, even -5 or 0, is accepted as a uid and the
           // recording is added.
           return v.kind == kMissing || v.kind == kNotNumber || v.kind == kCommas ? Refuse(408) : Ok(true);
         }}},
       Refuse(402)},
      {"schedule_repeat_add",
       repeatParams,
       Ok(true),
       {{"service_id", serviceId},
        {"start_time", [](const Bad& v) { return v.kind == kPositive ? Refuse(604) : Refuse(404); }},
        {"uid", [](const Bad& v) { return v.kind == kPositive ? Ok(true) : Refuse(408); }},
        {"isweekly", recurrence},
        {"weekdaystatus", recurrence},
        {"end_date", endDate}},
       Refuse(402)},
      {"schedule_repeat_edit",
       editParams,
       Ok(true),
       {{"service_id", serviceId},
        {"start_time",
         [](const Bad& v) {
           // Any value that parses, including 0 and -5, is not the start of a stored repeat
           // schedule, so the refusal is 606 rather than 404.
           return v.kind == kMissing || v.kind == kNotNumber || v.kind == kCommas ? Refuse(404) : Refuse(606);
         }},
        {"uid", [](const Bad&) { return Ok(true); }},  // not used by the edit
        {"isweekly", recurrence},
        {"weekdaystatus", recurrence},
        {"end_date", endDate}},
       Refuse(402)},
      {"schedule_delete",
       {{"start_time", T(b.recordingStart())}, {"channel_id", kChannel}},
       kDeleteAccepted,
       {{"start_time",
         [](const Bad& v) {
           // A commas-only start_time gives no time to delete: success with errno 0, no
           // error_data, no write.
           switch (v.kind) {
             case kMissing:
             case kNotNumber: return Refuse(404);
             case kCommas: return Want{0, true, false, false};
             default: return kDeleteNotFound;
           }
         }},
        // An id that does not split pairs as service 0 on any frequency,
        // which is no recording.
        {"channel_id", [](const Bad& v) {
           // Only a missing or commas-only channel_id is refused; every other value gets through
           // and finds nothing.
           return v.kind == kMissing || v.kind == kCommas ? Refuse(402) : kDeleteNotFound;
         }}},
       Refuse(404)},
      {"broadcast_start", {}, Refuse(405), {{"protocol", protocol}}, Refuse(405)},
      {"broadcast_connect", {}, Refuse(405), {{"protocol", protocol}}, Refuse(405)},
      {"dtv_channels", {}, Ok(false), {}, Ok(false)},
      {"dtv_status", {}, Ok(false), {}, Ok(false)},
      {"scan_query", {}, Refuse(553), {}, Refuse(553)},
      {"scan_stop", {}, Refuse(553), {}, Refuse(553)},
      {"schedule_list", {}, Ok(false), {}, Ok(false)},
      {"schedule_delete_passed", {}, Ok(true), {}, Ok(true)},
      {"broadcast_stop", {}, Refuse(624), {}, Refuse(624)},
      {"record_stop", {}, Refuse(654), {}, Refuse(654)},
  };
}

// Checks success, then errno (exact value, or absence for kNoErrno), then the presence of
// error_data; each failure prints the compact reply.
void Check(const Json::Value& reply, const Want& want) {
  EXPECT_EQ(jsonx::Get(reply, "success"), want.success) << jsonx::Compact(reply);
  if (want.err == kNoErrno)
    EXPECT_FALSE(reply.isMember("errno")) << jsonx::Compact(reply);
  else
    EXPECT_EQ(jsonx::Get(reply, "errno"), want.err) << jsonx::Compact(reply);
  EXPECT_EQ(reply.isMember("error_data"), want.errorData) << jsonx::Compact(reply);
}

TEST(ActionsOverHttp, BadInputTable) {
  th::TempRoot root;
  // TZ=UTC makes the daemon's days agree with Date() and with the hour-aligned Baseline times.
  th::Daemon d(root, {{"TZ", "UTC"}});
  ASSERT_TRUE(d.start());
  // Built from the real clock; base is now rounded down to the hour.
  const Baseline b(time(nullptr));
  const std::string schedulePath = "/var/packages/Vidara/etc/dtv_schedule.json";
  const std::string repeatPath = "/var/packages/Vidara/etc/dtv_repeat_schedule.json";

  // Each case starts from freshly written baseline files, so one case's writes never change the
  // next case's expectations.
  auto run = [&](const ActionCase& a, const std::vector<Param>& params, const Want& want) {
    // The main loop goes on working after it answered the previous case's
    // command (reloads, a guide-update entry): a no-op command comes back
    // only once that is done, so the fresh files are not overwritten by it.
    d.command(0);
    b.write(root);
    // The snapshot is taken after writing, so the comparison catches any rewrite by this request
    // alone.
    const std::string schedule = root.read(schedulePath), repeats = root.read(repeatPath);
    Check(Call(d, a.action, params), want);
    if (!want.mayWrite) {
      EXPECT_EQ(root.read(schedulePath), schedule);
      EXPECT_EQ(root.read(repeatPath), repeats);
    }
  };

  // Table(b) is a temporary kept alive for the whole loop, so the c_str() pointers below stay
  // valid.
  for (const ActionCase& a : Table(b)) {
    SCOPED_TRACE(a.action);
    std::vector<Param> base;
    // Param holds const char*, so these point into a.baseline's strings rather than copying them.
    for (const auto& p : a.baseline) base.emplace_back(p.first, p.second.c_str());
    {
      SCOPED_TRACE("baseline");
      run(a, base, a.baselineWant);
    }
    {
      SCOPED_TRACE("every parameter missing");
      run(a, {}, a.allMissing);
    }
    // For each parameter with a rule, every bad value is sent in place of that parameter's
    // baseline value.
    for (const auto& rule : a.rules) {
      for (const Bad& bad : BadValues()) {
        SCOPED_TRACE(rule.first + " " + bad.name);
        std::vector<Param> params = base;
        bool found = false;
        for (auto& p : params)
          if (p.first == rule.first) {
            // A null text makes Body leave the key out, which is how "missing" is sent.
            p.second = bad.text;
            found = true;
          }
        // Parameters absent from the baseline, such as protocol for the broadcast actions, are
        // appended instead.
        if (!found) params.emplace_back(rule.first, bad.text);
        run(a, params, rule.second(bad));
      }
    }
  }
  // After every bad request the daemon is still running and still answers a plain status action.
  EXPECT_TRUE(d.alive());
  EXPECT_EQ(jsonx::Get(Call(d, "dtv_status"), "success"), true);
}

// ---- schedule actions ---------------------------------------------------

class ScheduleOverHttp : public ::testing::Test {
 protected:
  // The files are written before the daemon starts, so it begins with the baseline schedule and
  // guide.
  void SetUp() override {
    b.write(root);
    ASSERT_TRUE(d.start());
  }
  // A parse failure is not checked; v is simply returned as parsed.
  Json::Value schedule() {
    Json::Value v;
    jsonx::Parse(root.read("/var/packages/Vidara/etc/dtv_schedule.json"), v);
    return v;
  }
  Json::Value repeats() {
    Json::Value v;
    jsonx::Parse(root.read("/var/packages/Vidara/etc/dtv_repeat_schedule.json"), v);
    return v;
  }
  // Start times of the recording entries.
  std::vector<int64_t> recordings() {
    std::vector<int64_t> out;
    Json::Value list = schedule();
    for (Json::ArrayIndex i = 0; i < jsonx::Size(list); ++i)
      if (jsonx::IntAt(list[i], "command") == 5) out.push_back(jsonx::Int64At(list[i], "start_time"));
    return out;
  }

  th::TempRoot root;
  th::Daemon d{root, {{"TZ", "UTC"}}};
  const Baseline b{time(nullptr)};
};

// The start_time list "t1,0,t2" has a zero placeholder in the middle; it is skipped, the reply is
// bare success, and r + 1 h and r + 2 h join the baseline recording at r.
TEST_F(ScheduleOverHttp, AddWithPlaceholderAndConflict) {
  const int64_t r = b.recordingStart();
  const std::string t1 = T(r + 3600), t2 = T(r + 7200);
  Json::Value placeholders = Call(d, "schedule_add", {{"service_id", kChannel},
                                                      {"start_time", (t1 + ",0," + t2).c_str()},
                                                      {"uid", "1026"}});
  EXPECT_EQ(jsonx::Compact(placeholders), "{\"success\":true}");
  EXPECT_EQ(recordings(), (std::vector<int64_t>{r, r + 3600, r + 7200}));

  // The baseline recording at r is in the way of a second one at r; the
  // programme at r + 3 h is free and is scheduled all the same.
  const std::string both = T(r) + "," + T(r + 10800);
  const std::string conflict = T(r);
  // Restores the baseline files, so the two recordings added above are gone before the conflict
  // request.
  b.write(root);
  Json::Value reply = Call(d, "schedule_add", {{"service_id", kChannel}, {"start_time", both.c_str()}, {"uid", "7"}});
  EXPECT_EQ(jsonx::Get(reply, "success"), false);
  EXPECT_FALSE(reply.isMember("errno"));
  // error_data is keyed by the start time as text, here the string of r.
  const Json::Value& failed = reply["error_data"][conflict];
  EXPECT_EQ(failed["errno"], 703);
  EXPECT_EQ(failed["start_time"], Json::Int64(r));
  EXPECT_EQ(failed["uid"], 1026);  // the overlapping entry, not the request
  // Only r + 3 h was added; the conflicting time r is kept once, from the baseline.
  EXPECT_EQ(recordings(), (std::vector<int64_t>{r, r + 10800}));
}

// Two start times with one channel id is refused with 402 before any change, so the file is byte
// for byte the same.
TEST_F(ScheduleOverHttp, DeleteWithMoreStartTimesThanChannelsChangesNothing) {
  const std::string before = root.read("/var/packages/Vidara/etc/dtv_schedule.json");
  const std::string starts = T(b.recordingStart()) + "," + T(b.recordingStart() + 3600);
  Json::Value reply = Call(d, "schedule_delete", {{"start_time", starts.c_str()}, {"channel_id", kChannel}});
  EXPECT_EQ(jsonx::Compact(reply), "{\"errno\":402,\"success\":false}");
  EXPECT_EQ(root.read("/var/packages/Vidara/etc/dtv_schedule.json"), before);

  const std::string one = T(b.recordingStart());
  // A channel id with frequency 0 still removes the baseline recording at that start.
  Json::Value deleted = Call(d, "schedule_delete", {{"start_time", one.c_str()}, {"channel_id", "5@0"}});
  EXPECT_EQ(jsonx::Compact(deleted), "{\"errno\":0,\"success\":true}");
  EXPECT_TRUE(recordings().empty());
  // With only the guide-update entry left, the list member comes back null rather than an empty
  // array.
  EXPECT_EQ(jsonx::Compact(Call(d, "schedule_list")), "{\"list\":null,\"success\":true}");
}

TEST_F(ScheduleOverHttp, RepeatAddIsWeeklyYesAndEditBesideARunningRecording) {
  const std::string start = T(b.repeatAddStart());
  Json::Value added = Call(d, "schedule_repeat_add",
                           {{"service_id", kChannel}, {"start_time", start.c_str()}, {"uid", "1026"},
                            {"isweekly", "yes"}, {"weekdaystatus", "1,0,0,0,0,0,1"}, {"end_date", "1"}});
  EXPECT_EQ(jsonx::Compact(added), "{\"success\":true}");
  // Index 1 is the newly added schedule, appended after the single baseline entry.
  Json::Value stored = repeats()[1];
  // The value "yes" is not taken as true: the stored isweekly is false.
  EXPECT_EQ(stored["isweekly"], false);
  EXPECT_EQ(stored["status"], 20);
  EXPECT_EQ(stored["weekdaystatus"], "1,0,0,0,0,0,1");
  EXPECT_EQ(stored["channel_name"], "Channel Five");

  // The repeat schedule's occurrence of now is being recorded; editing the
  // schedule must not find it in the way.
  const time_t now = time(nullptr);
  Json::Value list(Json::arrayValue);
  list.append(b.recording(now - 600, 3600, 3));
  Json::Value rs = b.repeats();
  rs[0]["start_time"] = Json::Int64(now - 600);
  rs[0]["duration"] = 3600;
  rs[0]["lastcreatetime"] = Json::Int64(now - 600);
  root.write("/var/packages/Vidara/etc/dtv_repeat_schedule.json", jsonx::Compact(rs));
  root.write("/var/packages/Vidara/etc/dtv_schedule.json", jsonx::Compact(list));
  const std::string editStart = T(now - 600);
  Json::Value edited = Call(d, "schedule_repeat_edit",
                            {{"service_id", kChannel}, {"start_time", editStart.c_str()},
                             {"isweekly", "false"}, {"weekdaystatus", "1,1,1,1,1,1,1"},
                             {"end_date", "2031-01-31"}});
  EXPECT_EQ(jsonx::Get(edited, "success"), true) << jsonx::Compact(edited);
  // The edit changes end_date but keeps lastcreatetime at the running occurrence's start.
  EXPECT_EQ(repeats()[0]["end_date"], "2031-01-31");
  EXPECT_EQ(repeats()[0]["lastcreatetime"], Json::Int64(now - 600));
}

// ---- guide and channels -------------------------------------------------

// 28 February 2012, 12:00 UTC.
constexpr time_t kFeb28 = 1330430400;

TEST(GuideOverHttp, DaysRemainDaysAndChannels) {
  th::TempRoot root;
  // The offset moves the daemon's clock to kFeb28, whatever the real time.
  th::Daemon d(root, {{"TZ", "UTC"}, {"ORVODTV_CLOCK_OFFSET", std::to_string(kFeb28 - time(nullptr))}});
  // Midnight starting 28 February 2012 UTC; the events below are placed around it: 27 Feb 23:30,
  // 28 Feb 23:30, 1 March 01:00 and 1 March 06:00, since 2012 has a 29 February.
  const int64_t midnight = kFeb28 - 12 * 3600;
  Json::Value g;
  g["unique_id"] = kChannel;
  for (const auto& e : {Baseline::Event(midnight - 1800, 3600, "Into the 28th"),
                        Baseline::Event(midnight + 23 * 3600 + 1800, 3600, "Into the 29th"),
                        Baseline::Event(midnight + 2 * 86400 + 3600, 600, "1 March"),
                        Baseline::Event(midnight + 2 * 86400 + 6 * 3600, 600, "Last")})
    g["eventdata"].append(e);
  root.write("/var/packages/Vidara/etc/EPG/epg.5@506000000", jsonx::Compact(g));
  // A second channel whose guide has no events at all.
  root.write("/var/packages/Vidara/etc/EPG/epg.6@506000000", "{\"unique_id\":\"6@506000000\",\"eventdata\":[]}");
  // The lines have four fields, and the first name carries a suffix after a space; the reply below
  // shows the title cut to "Unknown", with the id built from the last field and the frequency.
  root.write("/var/packages/Vidara/etc/channels.conf",
             "Unknown 0x1a2b:506000000:INVERSION_AUTO:5\nNews:514000000:INVERSION_AUTO:4171\n");
  ASSERT_TRUE(d.start());

  // Returns the titles of the day's programmes together with the whole reply.
  auto titles = [&](const char* channel, const char* date) {
    Json::Value reply = Call(d, "get_guide", {{"service_id", channel}, {"date", date}});
    std::vector<std::string> out;
    for (const auto& e : reply["data"]) out.push_back(e["title"].asString());
    return std::make_pair(out, reply);
  };
  auto feb28 = titles(kChannel, "20120228");
  EXPECT_EQ(feb28.first, std::vector<std::string>{"Into the 29th"});
  // 28 February, 29 February and 1 March make three days up to the last programme.
  EXPECT_EQ(feb28.second["remain_days"], 3);  // the last programme starts on 1 March, 06:00
  EXPECT_EQ(feb28.second["data"][0]["status"], 0);
  // "20120230" is taken as 1 March, the day after 29 February.
  EXPECT_EQ(titles(kChannel, "20120230").first, (std::vector<std::string>{"1 March", "Last"}));
  auto feb27 = titles(kChannel, "20120227");
  EXPECT_EQ(feb27.first, std::vector<std::string>{"Into the 28th"});
  EXPECT_EQ(feb27.second["data"][0]["status"], 1);  // ended half an hour after midnight

  // With no events, remain_days works out as day 0 minus today's day number plus one, which is
  // what the expected text builds from midnight.
  auto empty = titles("6@506000000", "20120228");
  EXPECT_EQ(jsonx::Compact(empty.second),
            "{\"data\":[],\"remain_days\":" + std::to_string(-(midnight / 86400) + 1) + ",\"success\":true}");

  EXPECT_EQ(jsonx::Compact(Call(d, "dtv_channels")),
            "{\"data\":[{\"id\":\"5@506000000\",\"title\":\"Unknown\"},"
            "{\"id\":\"4171@514000000\",\"title\":\"News\"}],\"success\":true}");
  root.write("/var/packages/Vidara/etc/channels.conf", "\n");
  // A channel list holding only a line feed gives data null rather than an empty array.
  EXPECT_EQ(jsonx::Compact(Call(d, "dtv_channels")), "{\"data\":null,\"success\":true}");
}

// ---- scan progress ------------------------------------------------------

TEST(ScanOverHttp, QueryReportsAFinishedScanTrimmed) {
  th::TempRoot root;
  th::Daemon d(root, {{"TZ", "UTC"}});
  ASSERT_TRUE(d.start());
  // With no scan running and no progress file, the query is refused with 553.
  EXPECT_EQ(jsonx::Compact(Call(d, "scan_query")), "{\"errno\":553,\"success\":false}");
  root.write("/tmp/orvodtvscan.progress", "{\"progress\":60,\"service_name\":\"x\",\"scaned_count\":2}");
  // An unfinished progress with no scan running is refused all the same.
  EXPECT_EQ(jsonx::Compact(Call(d, "scan_query")), "{\"errno\":553,\"success\":false}");
  root.write("/tmp/orvodtvscan.progress", "{\"progress\":100,\"service_name\":\"  BBC One \"}");
  // A finished scan can still be queried; the name is trimmed and the missing scaned_count reads
  // as 0.
  EXPECT_EQ(jsonx::Compact(Call(d, "scan_query")),
            "{\"progress\":100,\"scaned_count\":0,\"service_name\":\"BBC One\",\"success\":true}");
  // With no scan running, scan_stop is refused with 553.
  EXPECT_EQ(jsonx::Compact(Call(d, "scan_stop")), "{\"errno\":553,\"success\":false}");
}

}  // namespace

}  // namespace orvodtv
