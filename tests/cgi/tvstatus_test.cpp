// tvstatus.cgi and the handler base it runs on.
#include <gtest/gtest.h>

#include "cgi/tvstatus/dtvstatus.h"
#include "platform/common/jsonx.h"
#include "tests/cgi/cgi_support.h"

namespace {

// No shares are configured; the status handler needs only the platform users.
const char kShares[] = "{}";

// Parses an expected answer; only valid JSON texts are passed in, since the parse outcome is not
// checked.
Json::Value Obj(const char* text) {
  Json::Value v;
  jsonx::Parse(text, v);
  return v;
}

// An empty user stands for a request without a session, and bob for a login that WritePlatform did
// not list; both must get the same login refusal.
TEST(CgiBase, RefusesRequestsWithoutSessionOrPrivilege) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  cgit::FakeDaemon daemon;
  cgit::WritePlatform(root, {"alice"}, kShares);
  const Json::Value refused =
      Obj(R"({"success":false,"errno":{"section":"error_noprivilege","key":"login","line":36}})");

  for (const char* user : {"", "bob"}) {
    SCOPED_TRACE(user);
    cgit::Request req;
    req.user = user;
    req.query = "action=getinfo";
    cgit::Response r = cgit::RunHandler<DTVStatusAPI>(req);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, refused);
    // The refusal still carries a text/plain header with a UTF-8 charset.
    EXPECT_EQ(r.header, "Content-Type: text/plain; charset=\"UTF-8\"");
  }
  // No message reaching the daemon shows the check happens before the action runs.
  EXPECT_TRUE(daemon.received().empty()) << "no action without authorization";

  // The program itself: exit status 0 for a refused request.
  th::RunResult run = th::Run({th::BinDir() + "/tvstatus.cgi"},
                              {{"ORVODTV_ROOT", root.path()}, {"REQUEST_METHOD", "GET"},
                               {"QUERY_STRING", "action=getinfo"}});
  // The built program reads its root and request from the environment; with no REMOTE_USER it
  // refuses, and exit status 0 is expected for that refusal.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(cgit::ParseResponse(false, run.out).json, refused);
}

// Only scan_ready, stream_ready, record_ready, dongle_ready and state are copied from the daemon's
// reply; its "tuned" member is dropped, and success is set by the handler.
TEST(TvStatus, GetinfoCopiesFiveStatusMembers) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  cgit::FakeDaemon daemon;
  cgit::WritePlatform(root, {"alice"}, kShares);
  daemon.answer("action=dtv_status",
                R"({"success":true,"scan_ready":true,"stream_ready":false,"record_ready":true,)"
                R"("dongle_ready":false,"state":4,"tuned":123})");
  cgit::Request req;
  req.user = "alice";
  req.query = "action=getinfo";
  cgit::Response r = cgit::RunHandler<DTVStatusAPI>(req);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, Obj(R"({"success":true,"scan_ready":true,"stream_ready":false,)"
                        R"("record_ready":true,"dongle_ready":false,"state":4})"));
  // Exactly one dtv_status request is sent for a getinfo.
  EXPECT_EQ(daemon.received(), std::vector<std::string>{"action=dtv_status"});

  // Missing members are passed on as null; the program exits 1.
  daemon.answer("action=dtv_status", R"({"success":true,"state":1})");
  // ORVODTV_HTTP_PORT points the program at the fake daemon; members absent from the reply come
  // back as null rather than being left out.
  th::RunResult run = th::Run({th::BinDir() + "/tvstatus.cgi"},
                              {{"ORVODTV_ROOT", root.path()}, {"REMOTE_USER", "alice"},
                               {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "action=getinfo"},
                               {"ORVODTV_HTTP_PORT", std::to_string(daemon.port())}});
  // Here exit status 1 goes with a successful answer, against 0 for the refused request in the
  // test above.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(cgit::ParseResponse(true, run.out).json,
            Obj(R"({"success":true,"scan_ready":null,"stream_ready":null,"record_ready":null,)"
                R"("dongle_ready":null,"state":1})"));
}

// An empty or differently cased action gets a bare success false. Daemon trouble gets
// error_system, with one errno entry for no connection and another for a refusing or non-JSON
// reply.
TEST(TvStatus, FailuresOfTheActionAndTheDaemon) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  cgit::WritePlatform(root, {"alice"}, kShares);
  struct Case {
    const char* name;
    const char* query;
    const char* daemon_reply;  // null: no daemon listening
    const char* expect;
  };
  const Case cases[] = {
      {"no action", "", R"({"success":true})", R"({"success":false})"},
      {"letter case", "action=GetInfo", R"({"success":true})", R"({"success":false})"},
      {"daemon stopped", "action=getinfo", nullptr,
       R"({"success":false,"errno":{"section":"common","key":"error_system","line":46}})"},
      {"daemon says no", "action=getinfo", R"({"success":false,"errno":701,"state":1})",
       R"({"success":false,"errno":{"section":"common","key":"error_system","line":52}})"},
      {"daemon garbled", "action=getinfo", "<html>",
       R"({"success":false,"errno":{"section":"common","key":"error_system","line":52}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A daemon exists only for cases with a reply and is destroyed at the end of its iteration.
    std::unique_ptr<cgit::FakeDaemon> daemon;
    if (c.daemon_reply) {
      daemon.reset(new cgit::FakeDaemon);
      daemon->answer("action=dtv_status", c.daemon_reply);
    } else {
      // With no daemon, the port is set to one th::FreePort reports as free, so the connection
      // finds nothing listening.
      setenv("ORVODTV_HTTP_PORT", std::to_string(th::FreePort()).c_str(), 1);
    }
    cgit::Request req;
    req.user = "alice";
    req.query = c.query;
    cgit::Response r = cgit::RunHandler<DTVStatusAPI>(req);
    // r.ok is false for every case, including the bare answers without errno.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, Obj(c.expect));
  }
}

}  // namespace
