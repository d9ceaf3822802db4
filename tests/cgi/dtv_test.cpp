// dtv.cgi: the gate between a browser and the daemon.  Every refusal must
// leave the daemon unasked and the schedule files as they were; every
// forwarded request must carry only the action's own parameters and the
// logged-in user's uid.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "cgi/dtv/dtv_api.h"
#include "platform/common/jsonx.h"
#include "platform/web/webman.h"
#include "tests/cgi/cgi_support.h"

namespace {

// Host and Origin agree by default, with an explicit port in both. Send copies them into HTTP_HOST
// and HTTP_ORIGIN, so every posted Call passes the same-origin check unless a case overrides one
// of them.
const char kHost[] = "tv.example:8080";
const char kOrigin[] = "http://tv.example:8080";
// Canned dtv_channels reply with two channels, each id written as "service@frequency" and both on
// one frequency. The broadcast_connect and guide_day tests check the handler's requests against
// this list and its order.
const char kChannels[] =
    R"({"success":true,"data":[{"title":"Orvo One","id":"1101@506000000"},)"
    R"({"title":"Orvo Shorts","id":"1104@506000000"}]})";

// Looks the account up in the passwd database and gives -1 for an unknown name. SetUp's ASSERT_GE
// turns that -1 into a failure, so "-1" never gets written into a schedule file as a uid.
long long UidOf(const char* name) {
  struct passwd* pw = getpwnam(name);
  return pw ? static_cast<long long>(pw->pw_uid) : -1;
}

// Turns a JSON literal into a value so a whole reply can be compared with EXPECT_EQ. The parse
// result is discarded, so only text that parses gives a meaningful expected value.
Json::Value Obj(const std::string& text) {
  Json::Value v;
  jsonx::Parse(text, v);
  return v;
}

// A forwarded body as its decoded name/value pairs, in order.
std::vector<std::pair<std::string, std::string>> Pairs(const std::string& body) {
  // Splits on '&' first and decodes each name and value afterwards. An encoded "%26" inside a
  // value therefore stays inside that value instead of starting a new pair.
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    std::string pair = body.substr(pos, amp - pos);
    // A pair without '=' becomes a name with an empty value. For example, "enforce" gives
    // ("enforce", ""), because substr(0, npos) takes the whole pair.
    size_t eq = pair.find('=');
    out.emplace_back(WebUrlDecode(pair.substr(0, eq)),
                     eq == std::string::npos ? "" : WebUrlDecode(pair.substr(eq + 1)));
    // After the last pair, amp equals size, so pos becomes size + 1 and the loop ends. A trailing
    // '&' adds no pair, while "a&&b" yields an empty ("", "") pair between the two.
    pos = amp + 1;
  }
  return out;
}

// The defaults describe a logged-in plain user posting from the page's own origin. Each case
// changes only the fields it is about.
struct Call {
  std::string user = "nobody";
  std::string method = "POST";
  std::string form;
  std::string origin = kOrigin;  // "" leaves the header out
  std::string host = kHost;
};

// Runs DTVAPI in-process for one Call. The Origin and Host headers go through the process
// environment, because the CGI environment carries them there.
cgit::Response Send(const Call& c) {
  cgit::Request req;
  req.user = c.user;
  req.method = c.method;
  // A POST's form is standard input; any other method carries it in QUERY_STRING, as CGI reads a
  // GET.
  if (c.method == "POST")
    req.body = c.form;
  else
    req.query = c.form;
  // An empty origin removes the variable, so the request has no Origin header at all. This differs
  // from the literal "null" origin that one refusal case sends.
  if (c.origin.empty())
    unsetenv("HTTP_ORIGIN");
  else
    setenv("HTTP_ORIGIN", c.origin.c_str(), 1);
  setenv("HTTP_HOST", c.host.c_str(), 1);
  cgit::Response r = cgit::RunHandler<DTVAPI>(req);
  // The environment is process-wide, so both headers are cleared after each request. Otherwise a
  // later Send or test would inherit them.
  unsetenv("HTTP_ORIGIN");
  unsetenv("HTTP_HOST");
  return r;
}

// A root with three users holding the privilege and schedule files in
// which each user owns entries: root (administrator), nobody, daemon.
class DtvCgi : public ::testing::Test {
 protected:
  // Each test starts from the same three files and the fake daemon. nobody is the default caller
  // (me_), and daemon owns the entries a plain user must not touch (other_).
  void SetUp() override {
    me_ = UidOf("nobody");
    other_ = UidOf("daemon");
    ASSERT_GE(me_, 0);
    ASSERT_GE(other_, 0);
    // All three accounts are listed as privileged; the shares file is empty here. Only
    // StatusWaitNamesTheRecordingAndTheSharesSpace rewrites it with a real share.
    cgit::WritePlatform(root_, {"root", "nobody", "daemon"}, "{}");
    const std::string mine = std::to_string(me_), theirs = std::to_string(other_);
    // 1000/2000 ended long ago, 4000000000 lies ahead.
    schedule_ =
        "[{\"start_time\":1000,\"duration\":60,\"command\":5,\"status\":11,\"service_id\":1104,"
        "\"frequency\":506000000,\"uid\":" + theirs + "},"
        "{\"start_time\":2000,\"duration\":60,\"command\":5,\"status\":11,\"service_id\":1104,"
        "\"frequency\":506000000,\"uid\":" + mine + "},"
        "{},"
        "{\"start_time\":4000000000,\"duration\":60,\"command\":5,\"status\":4,"
        "\"service_id\":1101,\"frequency\":506000000,\"uid\":" + theirs + "},"
        "{\"start_time\":4000000100,\"duration\":60,\"command\":5,\"status\":4,"
        "\"service_id\":1101,\"frequency\":506000000,\"uid\":" + mine + "},"
        "{\"start_time\":4000000200,\"duration\":1800,\"command\":6,\"status\":5,\"service_id\":0}]\n";
    // Two repeat schedules on service 1101: daemon's at 4100000000 and nobody's at 4100000500. The
    // edit cases go by these starts.
    repeats_ =
        "[{\"start_time\":4100000000,\"duration\":60,\"id\":1101,\"frequency\":506000000,"
        "\"uid\":" + theirs + ",\"isweekly\":false,\"weekdaystatus\":\"1,1,1,1,1,1,1\","
        "\"end_date\":\"1\"},"
        "{\"start_time\":4100000500,\"duration\":60,\"id\":1101,\"frequency\":506000000,"
        "\"uid\":" + mine + ",\"isweekly\":false,\"weekdaystatus\":\"1,1,1,1,1,1,1\","
        "\"end_date\":\"1\"}]\n";
    // The channel_id of -1 and the password let WatchingAChannelWritesItIntoTheStreamSettings
    // check that a channel change rewrites only the channel fields and keeps every other key.
    stream_ = R"({"channel_id":-1,"M3U8URL":"http://127.0.0.1/x-###.ts","passwd":"s3cret"})" "\n";
    root_.write("/var/packages/Vidara/etc/dtv_schedule.json", schedule_);
    root_.write("/var/packages/Vidara/etc/dtv_repeat_schedule.json", repeats_);
    // Written with mode 0600; the streaming test later checks that a rewrite keeps this mode.
    root_.write("/var/packages/Vidara/etc/stream.conf", stream_, 0600);
    // Points the recording index at daemon's entry at 4000000000. A plain user's record_stop in
    // the refusal table is therefore someone else's recording.
    SetRecording(4000000000, 1101);  // daemon's entry records now
  }

  // The recording index names the entry that records now.
  void SetRecording(long long start, int sid) {
    // The frequency is always 506000000 here. The tests expect the handler to find the recording's
    // owner by matching start, channel_id and frequency against the schedule file.
    root_.write("/var/packages/Vidara/etc/dtvrecord.idx",
                "{\"start\":" + std::to_string(start) + ",\"channel_id\":" +
                    std::to_string(sid) + ",\"frequency\":506000000}\n");
  }

  // Compares byte for byte with the members. A test that writes a new file must also assign the
  // member, as the per-pair delete test does with schedule_.
  void ExpectFilesUnchanged() {
    EXPECT_EQ(root_.read("/var/packages/Vidara/etc/dtv_schedule.json"), schedule_);
    EXPECT_EQ(root_.read("/var/packages/Vidara/etc/dtv_repeat_schedule.json"), repeats_);
    EXPECT_EQ(root_.read("/var/packages/Vidara/etc/stream.conf"), stream_);
  }

  // Declaration order matters: scoped_ is initialized from root_.path(), so root_ must come first.
  // daemon_ is built after both and, per its class comment, points the request library at itself
  // while it lives.
  th::TempRoot root_;
  th::ScopedRoot scoped_{root_.path()};
  cgit::FakeDaemon daemon_;
  long long me_ = -1, other_ = -1;
  std::string schedule_, repeats_, stream_;
};

TEST_F(DtvCgi, RefusalsForwardNothingAndChangeNothing) {
  // One MiB of digits. Only its length can make a numeric parameter invalid, so those cases test a
  // size limit, not the character set.
  const std::string mb(1 << 20, '7');
  // section, key and line are the expected errno members, compared as they are. param is the name
  // the reply must report, or null when the reply has no "param".
  struct Case {
    const char* name;
    Call call;
    const char* section;
    const char* key;
    int line;
    const char* param;  // the reply's "param", or null
  };
  // post builds a default Call with a form; with returns a modified copy, so calls can be nested
  // to change two fields.
  auto post = [](const std::string& form) { Call c; c.form = form; return c; };
  auto with = [](Call c, const char* field, const std::string& v) {
    if (std::string(field) == "origin") c.origin = v;
    if (std::string(field) == "host") c.host = v;
    if (std::string(field) == "method") c.method = v;
    if (std::string(field) == "user") c.user = v;
    return c;
  };
  // A schedule_add that would otherwise be accepted. Each method or origin case therefore differs
  // from an accepted request only in the one field it changes.
  const std::string add = "action=schedule_add&service_id=1104%40506000000&start_time=3000";
  const Case cases[] = {
      {"unknown action", post("action=dtv_reboot"), "dtv", "error_action", 60, nullptr},
      {"action in other case", post("action=Schedule_add"), "dtv", "error_action", 60, nullptr},
      {"no action", post("service_id=1"), "dtv", "error_action", 60, nullptr},
      {"state change by GET", with(post(add), "method", "GET"), "dtv", "error_method", 61, nullptr},
      {"scan start by GET", with(with(post("action=scan_start"), "method", "GET"), "user", "root"),
       "dtv", "error_method", 61, nullptr},
      {"no Origin", with(post(add), "origin", ""), "dtv", "error_origin", 62, nullptr},
      {"other site", with(post(add), "origin", "http://evil.example"), "dtv", "error_origin", 62,
       nullptr},
      {"same host, other port", with(post(add), "origin", "http://tv.example:9999"), "dtv",
       "error_origin", 62, nullptr},
      {"default port against explicit other", with(post(add), "origin", "http://tv.example"),
       "dtv", "error_origin", 62, nullptr},
      {"other scheme", with(post(add), "origin", "https://tv.example:8080"), "dtv",
       "error_origin", 62, nullptr},
      {"opaque origin", with(post(add), "origin", "null"), "dtv", "error_origin", 62, nullptr},
      {"host as prefix of origin", with(post(add), "origin", "http://tv.example:8080.evil.example"),
       "dtv", "error_origin", 62, nullptr},
      {"plain user starts a scan", post("action=scan_start"), "error",
       "error_privilege_not_enough", 290, nullptr},
      {"plain user stops a scan", post("action=scan_stop"), "error", "error_privilege_not_enough",
       290, nullptr},
      {"1 MB service_id", post("action=schedule_add&service_id=" + mb + "&start_time=3000"), "dtv",
       "error_param_invalid", 65, "service_id"},
      {"1 MB start_time", post("action=schedule_delete&channel_id=1104%40506000000&start_time=" + mb),
       "dtv", "error_param_invalid", 65, "start_time"},
      {"service_id without frequency",
       post("action=schedule_add&service_id=1104&start_time=3000"), "dtv", "error_param_invalid",
       65, "service_id"},
      {"start time with letters",
       post("action=schedule_add&service_id=1104%40506000000&start_time=12ab"), "dtv",
       "error_param_invalid", 65, "start_time"},
      {"seven-digit date", post("action=get_guide&service_id=1104%40506000000&date=2024031"), "dtv",
       "error_param_invalid", 65, "date"},
      {"three weekday flags",
       post("action=schedule_repeat_add&service_id=1104%40506000000&start_time=3000&isweekly=true"
            "&weekdaystatus=1,1,1&end_date=1"),
       "dtv", "error_param_invalid", 65, "weekdaystatus"},
      {"end date as words",
       post("action=schedule_repeat_add&service_id=1104%40506000000&start_time=3000&isweekly=true"
            "&weekdaystatus=1,0,0,0,0,0,1&end_date=tomorrow"),
       "dtv", "error_param_invalid", 65, "end_date"},
      {"unknown protocol", post("action=broadcast_start&protocol=rtsp"), "dtv",
       "error_param_invalid", 65, "protocol"},
      {"parameter smuggled in a value",
       post("action=schedule_delete&start_time=1000%26uid%3D0&channel_id=1104%40506000000"), "dtv",
       "error_param_invalid", 65, "start_time"},
      {"missing start_time", post("action=schedule_add&service_id=1104%40506000000"), "dtv",
       "error_param_missing", 64, "start_time"},
      {"empty service_id", post("action=get_guide&service_id=&date=20240314"), "dtv",
       "error_param_missing", 64, "service_id"},
      {"missing protocol", post("action=broadcast_connect"), "dtv", "error_param_missing", 64,
       "protocol"},
      {"delete someone else's entry",
       post("action=schedule_delete&start_time=4000000000&channel_id=1101%40506000000"), "dtv",
       "error_not_owner", 63, nullptr},
      {"delete own and someone else's entry",
       post("action=schedule_delete&start_time=4000000100,4000000000"
            "&channel_id=1101%40506000000,1101%400"),
       "dtv", "error_not_owner", 63, nullptr},
      {"delete with frequency 0 hitting someone else's entry first",
       post("action=schedule_delete&start_time=1000&channel_id=1104%400"), "dtv",
       "error_not_owner", 63, nullptr},
      {"schedule over someone else's ended entry",
       post("action=schedule_add&service_id=1104%40506000000&start_time=1000"), "dtv",
       "error_not_owner", 63, nullptr},
      {"edit someone else's repeat schedule",
       post("action=schedule_repeat_edit&service_id=1101%40506000000&start_time=4100000000"
            "&isweekly=false&weekdaystatus=1,1,1,1,1,1,1&end_date=1"),
       "dtv", "error_not_owner", 63, nullptr},
      {"stop someone else's recording", post("action=record_stop"), "dtv", "error_not_owner", 63,
       nullptr},
      {"not logged in", with(post("action=dtv_status"), "user", ""), "error_noprivilege", "login",
       36, nullptr},
      {"guide day without a day", post("action=guide_day"), "dtv", "error_param_missing", 64,
       "date"},
      {"guide day in another form", post("action=guide_day&date=2024-03-14"), "dtv",
       "error_param_invalid", 65, "date"},
      {"1 MB guide day", post("action=guide_day&date=" + mb), "dtv", "error_param_invalid", 65,
       "date"},
  };
  // Every case uses the fixture's single daemon_, so received() must still be empty after all
  // cases. One forwarded request makes that case and every later one fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cgit::Response r = Send(c.call);
    EXPECT_FALSE(r.ok);
    // ASSERT stops the whole test at the first reply that is not JSON. The message is cut to 200
    // bytes.
    ASSERT_TRUE(r.json_ok) << r.raw.substr(0, 200);
    // Built as the complete expected object. EXPECT_EQ compares the entire Json::Value, so any
    // extra member in the reply also fails.
    Json::Value want(Json::objectValue);
    want["success"] = false;
    want["errno"]["section"] = c.section;
    want["errno"]["key"] = c.key;
    want["errno"]["line"] = c.line;
    if (c.param) want["param"] = c.param;
    EXPECT_EQ(r.json, want);
    // gtest builds the streamed message only when the expectation fails, so received()[0] is read
    // only when something was actually forwarded.
    EXPECT_TRUE(daemon_.received().empty()) << "forwarded: " << daemon_.received()[0].substr(0, 200);
    ExpectFilesUnchanged();
  }
}

TEST_F(DtvCgi, ForwardsOnlyTheActionsParametersAndTheLoginUid) {
  using Pairs_t = std::vector<std::pair<std::string, std::string>>;
  // nobody's uid as text. Every plain user's state change is expected to end with uid set to this
  // value, whatever uid the client sent.
  const std::string me = std::to_string(me_);
  struct Case {
    const char* name;
    Call call;
    Pairs_t forwarded;
  };
  // post keeps the matching Origin and takes an optional login; get sends no Origin, which reads
  // are expected to accept.
  auto post = [](const std::string& form, const std::string& user = "nobody") {
    Call c;
    c.form = form;
    c.user = user;
    return c;
  };
  auto get = [](const std::string& query) {
    Call c;
    c.method = "GET";
    c.origin = "";
    c.form = query;
    return c;
  };
  // Each forwarded list is the exact sequence in order, with uid always last. The client's uid and
  // unknown parameters are dropped. An administrator's delete carries no uid, while an
  // administrator's add carries "0", root's own uid. "3000,0,,3060" passes unchanged, empty
  // element included. Reads by GET get no uid, even with a foreign Origin. scan_start drops
  // protocol, and broadcast_connect drops service_id.
  const Case cases[] = {
      {"forged uid and extra parameters",
       post("action=schedule_add&uid=0&service_id=1104%40506000000&start_time=3000,0,,3060"
            "&enforce=1&type=2&foo=bar"),
       {{"action", "schedule_add"}, {"service_id", "1104@506000000"},
        {"start_time", "3000,0,,3060"}, {"uid", me}}},
      {"repeat add with a forged uid",
       post("action=schedule_repeat_add&service_id=1104%40506000000&start_time=3000&uid=1"
            "&isweekly=true&weekdaystatus=0,1,0,0,0,0,1&end_date=2030-1-31&protocol=http"),
       {{"action", "schedule_repeat_add"}, {"service_id", "1104@506000000"},
        {"start_time", "3000"}, {"isweekly", "true"}, {"weekdaystatus", "0,1,0,0,0,0,1"},
        {"end_date", "2030-1-31"}, {"uid", me}}},
      {"edit of one's own repeat schedule",
       post("action=schedule_repeat_edit&service_id=1101%40506000000&start_time=4100000500"
            "&isweekly=false&weekdaystatus=1,1,1,1,1,1,1&end_date=1"),
       {{"action", "schedule_repeat_edit"}, {"service_id", "1101@506000000"},
        {"start_time", "4100000500"}, {"isweekly", "false"},
        {"weekdaystatus", "1,1,1,1,1,1,1"}, {"end_date", "1"}, {"uid", me}}},
      {"delete of one's own entry, the client's uid replaced by the login's",
       post("action=schedule_delete&start_time=4000000100&channel_id=1101%40506000000&uid=0"),
       {{"action", "schedule_delete"}, {"start_time", "4000000100"},
        {"channel_id", "1101@506000000"}, {"uid", me}}},
      {"delete of an entry nobody has",
       post("action=schedule_delete&start_time=5000&channel_id=1101%40506000000"),
       {{"action", "schedule_delete"}, {"start_time", "5000"}, {"channel_id", "1101@506000000"},
        {"uid", me}}},
      {"administrator deletes another user's entry",
       post("action=schedule_delete&start_time=4000000100&channel_id=1101%40506000000", "root"),
       {{"action", "schedule_delete"}, {"start_time", "4000000100"},
        {"channel_id", "1101@506000000"}}},
      {"administrator's uid is their own", post("action=schedule_add&service_id=1104%40506000000"
                                                "&start_time=3000&uid=65534", "root"),
       {{"action", "schedule_add"}, {"service_id", "1104@506000000"}, {"start_time", "3000"},
        {"uid", "0"}}},
      {"administrator starts a scan", post("action=scan_start&protocol=http", "root"),
       {{"action", "scan_start"}}},
      {"reading by GET, extras dropped",
       get("action=get_guide&service_id=1101%40506000000&date=20240314&uid=3&start_time=1"),
       {{"action", "get_guide"}, {"service_id", "1101@506000000"}, {"date", "20240314"}}},
      {"status by GET from another site", [&] {
         // A read from another site's Origin. The test expects it to be forwarded, because only
         // state changes go through the origin check.
         Call c = get("action=dtv_status&x=1");
         c.origin = "http://evil.example";
         return c;
       }(),
       {{"action", "dtv_status"}}},
      {"live stream", post("action=broadcast_connect&protocol=livehttp&service_id=1%401"),
       {{"action", "broadcast_connect"}, {"protocol", "livehttp"}}},
      {"same origin on the default port", [&] {
         // Same origin on the default port. The test expects a case-insensitive host comparison
         // and a missing Origin port to equal an explicit ":80" in Host.
         Call c = post("action=broadcast_stop");
         c.origin = "http://TV.example";
         c.host = "tv.example:80";
         return c;
       }(),
       {{"action", "broadcast_stop"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh FakeDaemon for each case, built after daemon_. The handler reaches it instead of
    // daemon_, and its received() holds only this case's request.
    cgit::FakeDaemon daemon;
    cgit::Response r = Send(c.call);
    EXPECT_TRUE(r.ok) << r.raw;
    // Exactly one forwarded request per action.
    ASSERT_EQ(daemon.received().size(), 1u);
    // Compared after decoding, so "%40" against "@" does not matter; the order of names does.
    EXPECT_EQ(Pairs(daemon.received()[0]), c.forwarded);
  }
}

TEST_F(DtvCgi, RecordStopByTheRecordingsOwnerOrAnAdministrator) {
  // Points the index at nobody's own entry at 4000000100. record_stop is then allowed for nobody
  // and root and refused for daemon.
  SetRecording(4000000100, 1101);  // nobody's entry records now
  cgit::Response r = Send([] { Call c; c.form = "action=record_stop"; return c; }());
  EXPECT_TRUE(r.ok);
  Call daemon_user;
  daemon_user.user = "daemon";
  daemon_user.form = "action=record_stop";
  r = Send(daemon_user);
  EXPECT_EQ(r.json["errno"]["key"].asString(), "error_not_owner");
  daemon_user.user = "root";
  r = Send(daemon_user);
  EXPECT_TRUE(r.ok);
  // Only the two accepted stops reached the daemon. Their body is exactly "action=record_stop", so
  // no uid is appended for this action.
  EXPECT_EQ(daemon_.count("action=record_stop"), 2);
}

TEST_F(DtvCgi, RepliesAreTheDaemonsAndAnUnreachableDaemonIsSaid) {
  // The canned reply is keyed on the exact forwarded body, uid last. A body in any other order or
  // encoding would get the fake's fallback and fail the comparison below.
  daemon_.answer("action=schedule_delete&start_time=4000000100&channel_id=1101%40506000000&uid=" +
                     std::to_string(me_),
                 R"({"errno":704,"success":false})");
  Call c;
  c.form = "action=schedule_delete&start_time=4000000100&channel_id=1101%40506000000";
  cgit::Response r = Send(c);
  // The daemon's reply is passed on as it is, and r.ok follows its "success" member, not its
  // errno.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, Obj(R"({"errno":704,"success":false})"));

  daemon_.answer("action=broadcast_connect&protocol=http",
                 R"({"errno":624,"success":true})");
  c.form = "action=broadcast_connect&protocol=http";
  r = Send(c);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, Obj(R"({"errno":624,"success":true})"));

  // Port 1 has no listener. The test expects the handler to turn the failed connection into the
  // common error_system object.
  setenv("ORVODTV_HTTP_PORT", "1", 1);  // nothing listens there
  c.form = "action=dtv_status";
  r = Send(c);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, Obj(R"({"success":false,"errno":{"section":"common","key":"error_system",)"
                        R"("line":46}})"));
  // Points the request library back at daemon_, since the environment outlives this test body.
  setenv("ORVODTV_HTTP_PORT", std::to_string(daemon_.port()).c_str(), 1);
}

TEST_F(DtvCgi, ScheduleListMarksTheUsersOwnEntries) {
  // The daemon's list carries no uid. The handler is expected to find each item's owner in the
  // schedule file by start_time and id: 1000 is daemon's (false), 2000 is nobody's (true), and
  // 4000000100 is nobody's (true).
  daemon_.answer("action=schedule_list",
                 R"({"success":true,"list":[)"
                 R"({"start_time":1000,"id":"1104@506000000","status":11},)"
                 R"({"start_time":2000,"id":"1104@506000000","status":11},)"
                 R"({"start_time":4000000100,"id":"1101@506000000","status":4}]})");
  Call c;
  c.method = "GET";
  c.origin = "";
  c.form = "action=schedule_list";
  cgit::Response r = Send(c);
  ASSERT_TRUE(r.ok);
  std::vector<bool> mine;
  for (const auto& item : r.json["list"]) mine.push_back(item["mine"].asBool());
  EXPECT_EQ(mine, (std::vector<bool>{false, true, true}));
}

// A plain user's purge is forwarded as a schedule_delete naming only that user's ended entries. In
// SetUp's file that is only the entry at 2000: 1000 belongs to daemon, and 4000000100 is ahead.
TEST_F(DtvCgi, PlainUsersPurgeOfEndedEntriesDeletesOnlyTheirOwn) {
  Call c;
  c.form = "action=schedule_delete_passed";
  cgit::Response r = Send(c);
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(daemon_.received().size(), 1u);
  EXPECT_EQ(Pairs(daemon_.received()[0]),
            (std::vector<std::pair<std::string, std::string>>{
                {"action", "schedule_delete"}, {"start_time", "2000"},
                {"channel_id", "1104@506000000"}, {"uid", std::to_string(me_)}}));

  // For an administrator the purge goes to the daemon unchanged, with no uid appended.
  c.user = "root";
  r = Send(c);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(daemon_.received().back(), "action=schedule_delete_passed");
}

// The daemon deletes, pair by pair, the first entry that still matches: the
// same pair named again reaches the next entry of that start and service,
// which may be another user's (two multiplexes can carry the same service
// id).  Each case: the schedule as the daemon would leave it decides.
TEST_F(DtvCgi, PlainUsersDeleteReachesOnlyTheirOwnEntriesInTheDaemonsOrder) {
  const std::string mine = std::to_string(me_), theirs = std::to_string(other_);
  // A null freq leaves the "frequency" key out, which the last case needs.
  auto entry = [](int start, int sid, const char* freq, const std::string& uid) {
    return "{\"start_time\":" + std::to_string(start) +
           ",\"duration\":60,\"command\":5,\"status\":11,\"service_id\":" + std::to_string(sid) +
           (freq ? std::string(",\"frequency\":") + freq : std::string()) + ",\"uid\":" + uid + "}";
  };
  // At 3000 on 1104: mine at 506000000, then theirs at 522000000. At 5000 on 1101: mine twice. At
  // 7000 on 1101: theirs at 506000000, then mine with no frequency.
  schedule_ = "[" + entry(3000, 1104, "506000000", mine) + "," +
              entry(3000, 1104, "522000000", theirs) + "," + entry(5000, 1101, "506000000", mine) +
              "," + entry(5000, 1101, "506000000", mine) + "," + entry(7000, 1101, "506000000", theirs) +
              "," + entry(7000, 1101, nullptr, mine) + "]\n";
  // schedule_ is reassigned too, so ExpectFilesUnchanged compares against this new text.
  root_.write("/var/packages/Vidara/etc/dtv_schedule.json", schedule_);
  struct Case {
    const char* name;
    const char* starts;
    const char* channels;
    bool allowed;
  };
  // Frequency 0 matches any frequency, and each deleted entry is gone for the next pair.
  // "1104@0,1104@0" removes mine at 3000 and then reaches theirs, so it is refused.
  // "1104@506000000" named twice finds nothing the second time, so it is allowed. "1101@0" at 7000
  // hits theirs before mine, so it is refused.
  const Case cases[] = {
      {"own pair twice with frequency 0 (the second reaches theirs)", "3000,3000", "1104@0,1104@0",
       false},
      {"own pair, then again with frequency 0", "3000,3000", "1104@506000000,1104@0", false},
      {"own pair, then theirs by its frequency", "3000,3000", "1104@506000000,1104@522000000", false},
      {"own pair once with frequency 0 (own entry listed first)", "3000", "1104@0", true},
      {"own pair twice with its frequency (the second finds nothing)", "3000,3000",
       "1104@506000000,1104@506000000", true},
      {"two own entries of one pair, named twice", "5000,5000", "1101@506000000,1101@506000000",
       true},
      {"own entry without frequency behind theirs", "7000", "1101@0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // daemon_ is shared by all cases, so each case checks its growth from here.
    const size_t before = daemon_.received().size();
    Call call;
    // Form encodes every value, so '@' and ',' travel as "%40" and "%2C"; Pairs decodes them back
    // before the comparison.
    call.form = cgit::Form({{"action", "schedule_delete"}, {"start_time", c.starts},
                            {"channel_id", c.channels}});
    cgit::Response r = Send(call);
    if (c.allowed) {
      EXPECT_TRUE(r.ok) << r.raw;
      ASSERT_EQ(daemon_.received().size(), before + 1);
      EXPECT_EQ(Pairs(daemon_.received().back()),
                (std::vector<std::pair<std::string, std::string>>{
                    {"action", "schedule_delete"}, {"start_time", c.starts},
                    {"channel_id", c.channels}, {"uid", mine}}));
    } else {
      EXPECT_EQ(r.json, Obj(R"({"success":false,"errno":{"section":"dtv","key":"error_not_owner","line":63}})"));
      EXPECT_EQ(daemon_.received().size(), before);
    }
    // Files must stay unchanged even for allowed cases, because only the fake daemon receives the
    // delete.
    ExpectFilesUnchanged();
  }

  // The purge of a plain user's ended entries names only pairs that reach
  // their own: the entry at 7000 has no frequency, and its pair with
  // frequency 0 would delete theirs, listed first.
  const size_t before = daemon_.received().size();
  Call purge;
  purge.form = "action=schedule_delete_passed";
  // Every entry here has already ended. The purge names 3000 on 506000000 for mine, 5000 twice so
  // the second deletion reaches the second own entry, and skips 7000.
  EXPECT_TRUE(Send(purge).ok);
  ASSERT_EQ(daemon_.received().size(), before + 1);
  EXPECT_EQ(Pairs(daemon_.received().back()),
            (std::vector<std::pair<std::string, std::string>>{
                {"action", "schedule_delete"},
                {"start_time", "3000,5000,5000"},
                {"channel_id", "1104@506000000,1101@506000000,1101@506000000"},
                {"uid", mine}}));
}

TEST_F(DtvCgi, WatchingAChannelWritesItIntoTheStreamSettings) {
  // The handler asks for the channel list first and refuses a channel that is not in it.
  daemon_.answer("action=dtv_channels", kChannels);
  Call c;
  // The channel parameter goes into stream.conf, not to the daemon: only action and protocol are
  // forwarded after the list request.
  c.form = "action=broadcast_connect&protocol=livehttp&channel=1104%40506000000";
  cgit::Response r = Send(c);
  EXPECT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(daemon_.received(),
            (std::vector<std::string>{"action=dtv_channels",
                                      "action=broadcast_connect&protocol=livehttp"}));
  // The rewrite sets channel_id and frequency from "1104@506000000" and keeps passwd and M3U8URL
  // from SetUp's text.
  Json::Value stream;
  ASSERT_TRUE(jsonx::Parse(root_.read("/var/packages/Vidara/etc/stream.conf"), stream));
  EXPECT_EQ(stream["channel_id"].asInt(), 1104);
  EXPECT_EQ(stream["frequency"].asInt(), 506000000);
  EXPECT_EQ(stream["passwd"].asString(), "s3cret");
  EXPECT_EQ(stream["M3U8URL"].asString(), "http://127.0.0.1/x-###.ts");
  struct stat st;
  // The file keeps mode 0600 after being rewritten.
  ASSERT_EQ(stat(root_.etc("stream.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A channel outside the scanned list is refused before the settings change.
  root_.write("/var/packages/Vidara/etc/stream.conf", stream_, 0600);
  // Declared after daemon_, so this daemon answers from here on; 9999 is not in its channel list.
  cgit::FakeDaemon fresh;
  fresh.answer("action=dtv_channels", kChannels);
  c.form = "action=broadcast_connect&protocol=livehttp&channel=9999%40506000000";
  r = Send(c);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json["errno"]["key"].asString(), "error_channel");
  EXPECT_EQ(fresh.received(), std::vector<std::string>{"action=dtv_channels"});
  ExpectFilesUnchanged();
}

}  // namespace

namespace {

// The grid's one request: the channel list, then each channel's guide of the
// day asked in the list's order; a channel the daemon has no guide for keeps
// the daemon's answer in its place.
TEST_F(DtvCgi, GuideDayAsksEveryChannelsGuideInOneRequest) {
  daemon_.answer("action=dtv_channels", kChannels);
  const char one[] =
      R"({"success":true,"data":[{"start_time":1710370800,"duration":1800,"title":"News"}]})";
  // Keys are the encoded bodies the handler is expected to send, with the date passed on as it was
  // given.
  daemon_.answer("action=get_guide&service_id=1101%40506000000&date=20240314", one);
  daemon_.answer("action=get_guide&service_id=1104%40506000000&date=20240314",
                 R"({"success":false,"errno":604})");
  Call c;
  c.method = "GET";
  c.origin = "";
  // The extra service_id "9@9" is ignored. Guides are asked only for the listed channels, in the
  // list's order: 1101, then 1104.
  c.form = "action=guide_day&date=20240314&service_id=9%409";
  cgit::Response r = Send(c);
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(daemon_.received(),
            (std::vector<std::string>{
                "action=dtv_channels",
                "action=get_guide&service_id=1101%40506000000&date=20240314",
                "action=get_guide&service_id=1104%40506000000&date=20240314"}));
  // "channels" is the list reply's data array; "guides" has one element per channel in the same
  // order.
  EXPECT_EQ(r.json["channels"], Obj(kChannels)["data"]);
  ASSERT_EQ(r.json["guides"].size(), 2u);
  EXPECT_EQ(r.json["guides"][0], Obj(one));
  EXPECT_EQ(r.json["guides"][1], Obj(R"({"success":false,"errno":604})"));

  // Without a channel list the daemon's refusal is the answer.
  cgit::FakeDaemon none;
  none.answer("action=dtv_channels", R"({"success":false,"errno":602})");
  r = Send(c);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, Obj(R"({"success":false,"errno":602})"));
  EXPECT_EQ(none.received(), std::vector<std::string>{"action=dtv_channels"});
}

// The daemon's guide texts go into the grid's reply as they are; anything
// that is not one whole object (another server on the port, a cut-off
// reply) takes the failure's place, and the reply stays one JSON document.
TEST_F(DtvCgi, GuideDayPassesObjectsOnAndReplacesAnythingElse) {
  daemon_.answer("action=dtv_channels", kChannels);
  daemon_.answer("action=get_guide&service_id=1101%40506000000&date=20240314",
                 R"({"success":false,"errno":604})");
  // Brackets, braces and quotes inside strings, plus escapes, test that the handler finds the end
  // of one whole object by JSON rules, not by counting characters.
  const std::string tricky =
      R"({"success":true,"data":[{"title":"a } ] { [ \" \\","description":"\u00e9"}],"remain_days":3})";
  struct Case {
    const char* name;
    std::string text;
    bool passed;  // else replaced by the failure object
  } cases[] = {
      {"brackets and quotes inside strings, a line feed after", tricky + "\n", true},
      {"a web page", "<html>busy</html>", false},
      {"cut off", tricky.substr(0, tricky.size() - 10), false},
      {"cut inside a string", tricky.substr(0, 40), false},
      {"two objects", R"({"success":true}{"success":false})", false},
      {"an array", "[1,2]", false},
      {"nothing", "", false},
  };
  // The same object the unreachable-daemon case produces; it stands in for every rejected text.
  Json::Value failed;
  failed["success"] = false;
  failed["errno"]["section"] = "common";
  failed["errno"]["key"] = "error_system";
  failed["errno"]["line"] = 46;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous case's reply for the same body, so only 1104's guide varies between
    // cases.
    daemon_.answer("action=get_guide&service_id=1104%40506000000&date=20240314", c.text);
    Call call;
    call.method = "GET";
    call.origin = "";
    call.form = "action=guide_day&date=20240314";
    cgit::Response r = Send(call);
    ASSERT_TRUE(r.ok) << r.raw;
    ASSERT_TRUE(r.json_ok) << r.raw;
    EXPECT_EQ(r.json["success"], true);
    EXPECT_EQ(r.json["channels"], Obj(kChannels)["data"]);
    ASSERT_EQ(r.json["guides"].size(), 2u);
    EXPECT_EQ(r.json["guides"][0], Obj(R"({"success":false,"errno":604})"));
    EXPECT_EQ(r.json["guides"][1], c.passed ? Obj(c.text) : failed);
  }
}

// Repeat schedules come from their file, everyone's, the user's own marked;
// one whose end date lies before its first day was deleted from the page.
TEST_F(DtvCgi, RepeatListReadsTheRepeatFile) {
  // 4100000000 is 2099-12-03 in UTC.
  const char* tz = std::getenv("TZ");
  // Copied because setenv may overwrite the storage getenv returned.
  const std::string saved_tz = tz ? tz : "";
  // UTC fixes the first day of 4100000000 for the end-date comparison below.
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string mine = std::to_string(me_), theirs = std::to_string(other_);
  // Expected handling: "Gone" ends 2099-12-2, before its first day, and is dropped, while "Last
  // day" ends on its first day and stays. The "junk" string and the object without a start are
  // dropped. A missing frequency becomes "@0", a missing channel_name becomes "", and uid and
  // status give way to "mine".
  root_.write("/var/packages/Vidara/etc/dtv_repeat_schedule.json",
              "[{\"title\":\"Quiz\",\"start_time\":4100000000,\"duration\":60,\"id\":1101,"
              "\"frequency\":506000000,\"uid\":" + theirs + ",\"channel_name\":\"Orvo One\","
              "\"isweekly\":true,\"weekdaystatus\":\"0,1,0,1,0,0,0\",\"end_date\":\"2099-12-31\","
              "\"lastcreatetime\":0,\"status\":19},"
              "{\"title\":\"Gone\",\"start_time\":4100000000,\"duration\":60,\"id\":1102,"
              "\"uid\":" + mine + ",\"isweekly\":false,\"weekdaystatus\":\"1,1,1,1,1,1,1\","
              "\"end_date\":\"2099-12-2\"},"
              "\"junk\",{\"title\":\"no start\"},"
              "{\"title\":\"Last day\",\"start_time\":4100000000,\"duration\":60,\"id\":1104,"
              "\"uid\":" + mine + ",\"isweekly\":false,\"weekdaystatus\":\"1,1,1,1,1,1,1\","
              "\"end_date\":\"2099-12-3\",\"lastcreatetime\":4100086400}]\n");
  Call c;
  c.method = "GET";
  c.origin = "";
  c.form = "action=repeat_list";
  cgit::Response r = Send(c);
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(r.json["list"], Obj(R"([
      {"title":"Quiz","channel_name":"Orvo One","start_time":4100000000,"duration":60,
       "id":"1101@506000000","isweekly":true,"weekdaystatus":"0,1,0,1,0,0,0",
       "end_date":"2099-12-31","lastcreatetime":0,"mine":false},
      {"title":"Last day","channel_name":"","start_time":4100000000,"duration":60,
       "id":"1104@0","isweekly":false,"weekdaystatus":"1,1,1,1,1,1,1",
       "end_date":"2099-12-3","lastcreatetime":4100086400,"mine":true}])"));
  // The list is read from the file alone, without asking the daemon.
  EXPECT_TRUE(daemon_.received().empty());
  // Restores TZ as it was, or removes it if it was unset, and tzset applies that to the process.
  if (tz)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace

// The page's long poll: answered at once for a page that has seen nothing,
// then held until the daemon's status differs from the one the page saw.
TEST_F(DtvCgi, StatusWaitAnswersWhenTheStatusChanges) {
  const char idle[] = R"({"state":1,"success":true})";
  const char scanning[] = R"({"state":16,"success":true})";
  daemon_.answer("action=dtv_status", idle);
  Call c;
  c.method = "GET";
  c.origin = "";
  c.form = "action=status_wait";
  // Without "since" the request answers at once with the current status and a non-empty
  // fingerprint for the next wait.
  cgit::Response r = Send(c);
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(r.json["state"].asInt(), 1);
  const std::string seen = r.json["fingerprint"].asString();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(daemon_.count("action=dtv_status"), 1);

  // The same status is not an answer: the change made while the request
  // waits is.
  std::thread change([&] {
    while (daemon_.count("action=dtv_status") < 3) std::this_thread::yield();
    daemon_.answer("action=dtv_status", scanning);
  });
  c.form = "action=status_wait&since=" + seen;
  r = Send(c);
  // Joined after Send returns, so the thread has finished before the counts are checked.
  change.join();
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(r.json["state"].asInt(), 16);
  EXPECT_NE(r.json["fingerprint"].asString(), seen);
  EXPECT_GE(daemon_.count("action=dtv_status"), 3);

  // A "since" of "12ab" is refused and reported as the "since" parameter.
  c.form = "action=status_wait&since=12ab";
  r = Send(c);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json["param"].asString(), "since");
}

// Established connections served from port 9006 as netstat counts them.
// Other tests of the same run may stream on that port meanwhile, so the
// count is the machine's, not zero.
static int StreamConnectionsByNetstat() {
  // Counts from the whole machine's netstat output, not just this process's connections.
  th::RunResult ns = th::Run({"/usr/bin/netstat", "-tn"});
  std::istringstream in(ns.out);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string proto, recv_q, send_q, local, remote, state;
    // Header lines and any line with fewer than six fields are skipped.
    if (!(f >> proto >> recv_q >> send_q >> local >> remote >> state)) continue;
    // The length check keeps compare within the local address before matching its ":9006" suffix.
    if (state == "ESTABLISHED" && local.size() > 5 && local.compare(local.size() - 5, 5, ":9006") == 0) ++n;
  }
  return n;
}

// The strip's details when a wait ends: the running recording, whose name
// only an administrator is told, the recordings share's space as df
// reports it and the stream's viewers as netstat counts them.
TEST_F(DtvCgi, StatusWaitNamesTheRecordingAndTheSharesSpace) {
  root_.mkdirs("/share/Recordings");
  // The "video" share points at the temporary root's /share, and folder.conf maps the tv_record
  // section to video/Recordings. That directory is what the reply's space figures describe.
  cgit::WritePlatform(root_, {"root", "nobody", "daemon"},
                      "{\"video\": {\"path\": \"" + root_.at("/share") + "\"}}");
  root_.write("/var/packages/Vidara/etc/folder.conf",
              R"([{"share": "video", "subpath": "Recordings", "section": "tv_record"}])");
  // Two entries: nobody's at 1000 and daemon's at 2000. The test expects daemon's "Quiz Hour" at
  // 2000 to be named as the recording.
  root_.write("/var/packages/Vidara/etc/dtv_schedule.json",
              "[{\"start_time\":1000,\"duration\":60,\"command\":5,\"status\":11,\"event_name\":\"Old\","
              "\"channel\":\"Orvo One\",\"service_id\":1101,\"frequency\":506000000,\"uid\":" + std::to_string(me_) + "},"
              "{\"start_time\":2000,\"duration\":60,\"command\":5,\"status\":3,\"event_name\":\"Quiz Hour\","
              "\"channel\":\"Orvo Two\",\"service_id\":1102,\"frequency\":506000000,\"uid\":" + std::to_string(other_) + "}]");
  daemon_.answer("action=dtv_status", R"({"state":2,"success":true})");

  const struct {
    const char* user;
    bool named, mine;
  } cases[] = {{"root", true, false}, {"nobody", false, false}, {"daemon", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Call call;
    call.user = c.user;
    call.method = "GET";
    call.origin = "";
    call.form = "action=status_wait";
    // Asked again until netstat saw the same count before and after the
    // request, so a viewer of another test coming or going meanwhile does
    // not count as a wrong answer.
    cgit::Response r;
    // Different starting values make the loop run at least once. Up to 20 tries are allowed before
    // the counts are judged never to have stood still.
    int before = -1, after = -2;
    for (int tries = 0; tries < 20 && before != after; ++tries) {
      before = StreamConnectionsByNetstat();
      r = Send(call);
      after = StreamConnectionsByNetstat();
    }
    ASSERT_EQ(before, after) << "port 9006's connections never stood still";
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.json["recording"]["title"], "Quiz Hour");
    EXPECT_EQ(r.json["recording"]["channel"], "Orvo Two");
    EXPECT_EQ(r.json["recording"]["mine"].asBool(), c.mine);
    if (c.named)
      EXPECT_EQ(r.json["recording"]["user"], "daemon");
    else
      EXPECT_FALSE(r.json["recording"].isMember("user")) << r.raw;
    EXPECT_EQ(r.json["viewers"].asInt(), before) << r.raw;

    // -B1 gives sizes in bytes. The first output line is a header, so parsing starts after the
    // first newline.
    th::RunResult df = th::Run({"/usr/bin/df", "-B1", "--output=size,avail", root_.at("/share/Recordings")});
    ASSERT_EQ(df.status, 0) << df.out;
    std::istringstream in(df.out.substr(df.out.find('\n') + 1));
    unsigned long long size = 0, avail = 0;
    in >> size >> avail;
    EXPECT_EQ(r.json["share"]["size"].asUInt64(), size);
    // Other programs write to the same file system meanwhile.
    const double diff = static_cast<double>(r.json["share"]["free"].asUInt64()) - static_cast<double>(avail);
    // Free space may move meanwhile, so it only has to be within 1% of the size: 1 GB of size
    // allows a 10 MB difference.
    EXPECT_LT(diff < 0 ? -diff : diff, size / 100.0) << r.json["share"]["free"] << " vs " << avail;
  }

  // Not recording: no recording named, the space still shown.
  daemon_.answer("action=dtv_status", R"({"state":1,"success":true})");
  Call call;
  call.method = "GET";
  call.origin = "";
  call.form = "action=status_wait";
  cgit::Response r = Send(call);
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_FALSE(r.json.isMember("recording"));
  EXPECT_TRUE(r.json["share"]["size"].asUInt64() > 0);
}
