// Both programs behind a real web server: lighttpd with HTTP basic login,
// requests made with curl.
#include <gtest/gtest.h>

#include "platform/common/jsonx.h"
#include "tests/cgi/cgi_support.h"

namespace {

const char kShares[] = R"({"video": {"path": "/vol/video"}, "tv": {"path": "/vol/tv"}})";

Json::Value Body(const th::RunResult& r) {
  Json::Value v;
  jsonx::Parse(r.out, v);
  return v;
}

Json::Value Obj(const char* text) {
  Json::Value v;
  jsonx::Parse(text, v);
  return v;
}

struct WebServer {
  th::TempRoot root;
  cgit::FakeDaemon daemon;
  std::unique_ptr<cgit::Lighttpd> web;
  WebServer() {
    // root: administrator with the privilege; alice: the privilege only;
    // eve: logged in, no privilege.
    cgit::WritePlatform(root, {"root", "alice"}, kShares);
    root.write("/var/packages/Vidara/etc/folder.conf",
               R"([{"share": "video", "subpath": "Movies"}, {"share": "tv", "subpath": "", "section": "tv_record"}])");
    root.write("/var/packages/Vidara/etc/stream.conf",
               R"({"channel_id": 3, "enableauth": "yes", "account": "tv", "passwd": "hidden-pw"})");
    cgit::InstallIndexers(root);
    web.reset(new cgit::Lighttpd(root, {{"root", "rootpw"}, {"alice", "alicepw"}, {"eve", "evepw"}},
                                 daemon.port()));
  }
};

TEST(Lighttpd, AuthorizationThroughTheWebServer) {
  WebServer s;
  ASSERT_TRUE(s.web->started()) << s.web->error_log();
  const Json::Value refused =
      Obj(R"({"success":false,"errno":{"section":"error_noprivilege","key":"login","line":36}})");
  s.daemon.answer("action=dtv_status",
                  R"({"success":true,"scan_ready":true,"stream_ready":true,"record_ready":true,)"
                  R"("dongle_ready":true,"state":1})");

  th::RunResult r = s.web->curl("/protected/tvstatus.cgi?action=getinfo", "alice:alicepw");
  EXPECT_EQ(Body(r), Obj(R"({"success":true,"scan_ready":true,"stream_ready":true,)"
                         R"("record_ready":true,"dongle_ready":true,"state":1})"))
      << r.out << s.web->error_log();

  // Logged in without the privilege; and no login at all on an open path.
  for (const char* prog : {"tvstatus.cgi", "videofolder.cgi"}) {
    SCOPED_TRACE(prog);
    r = s.web->curl(std::string("/protected/") + prog + "?action=list", "eve:evepw");
    EXPECT_EQ(Body(r), refused) << r.out;
    r = s.web->curl(std::string("/open/") + prog + "?action=getinfo", "");
    EXPECT_EQ(Body(r), refused) << r.out;
  }
  // A wrong password never reaches the program.
  r = s.web->curl("/protected/tvstatus.cgi?action=getinfo", "alice:wrong");
  EXPECT_FALSE(Body(r).isObject()) << r.out;
  EXPECT_EQ(s.daemon.count("action=dtv_status"), 1);
}

TEST(Lighttpd, VideoFolderListsSavesAndReindexes) {
  WebServer s;
  ASSERT_TRUE(s.web->started()) << s.web->error_log();

  th::RunResult r = s.web->curl("/protected/videofolder.cgi", "alice:alicepw", "action=list");
  Json::Value list = Body(r);
  EXPECT_EQ(list["success"], true) << r.out << s.web->error_log();
  EXPECT_EQ(list["total"], 2);
  EXPECT_EQ(list["folders"][0]["path"], "/vol/video/Movies");
  EXPECT_EQ(list["passwd"], "90817263");
  EXPECT_EQ(r.out.find("hidden-pw"), std::string::npos);

  const std::string save = cgit::Form(
      {{"action", "save"}, {"enableauth", "true"}, {"account", "tv"}, {"passwd", "changed"},
       {"password_confirm", "changed"}, {"pre_recording", "45"}, {"post_recording", "15"},
       {"folders", R"([{"share": "video", "subpath": "Films"}, {"share": "tv", "subpath": "", "section": "tv_record"}])"}});
  r = s.web->curl("/protected/videofolder.cgi", "alice:alicepw", save);
  EXPECT_EQ(Body(r), Obj(R"({"success":false,"errno":{"section":"error",)"
                         R"("key":"error_privilege_not_enough","line":290}})"));
  // The server passes the Origin header on: a post of another site's page
  // is refused, one of the server's own page saves.
  r = s.web->curl("/protected/videofolder.cgi", "root:rootpw", save,
                  {"Origin: http://evil.example"});
  EXPECT_EQ(Body(r), Obj(R"({"success":false,"errno":{"section":"common",)"
                         R"("key":"error_origin","line":62}})"));
  EXPECT_EQ(s.daemon.count("action=broadcast_stop"), 0);
  r = s.web->curl("/protected/videofolder.cgi", "root:rootpw", save,
                  {"Origin: " + s.web->origin()});
  EXPECT_EQ(Body(r), Obj(R"({"success":true})")) << r.out << s.web->error_log();
  EXPECT_EQ(s.daemon.count("action=broadcast_stop"), 1);
  EXPECT_EQ(Obj(s.root.read("/var/packages/Vidara/etc/stream.conf").c_str())["passwd"], "changed");
  EXPECT_EQ(Obj(s.root.read("/var/packages/Vidara/etc/record.conf").c_str()),
            Obj(R"({"closestreaming":"no","pre_recording":45,"post_recording":15})"));

  // A re-index is any member's, from the server's own page only.
  const std::string reindex = cgit::Form(
      {{"action", "reindex-update"}, {"path", R"([{"share": "video", "subpath": "Films"}])"}});
  r = s.web->curl("/protected/videofolder.cgi?" + reindex, "alice:alicepw");
  EXPECT_EQ(Body(r), Obj(R"({"success":false,"errno":{"section":"common",)"
                         R"("key":"error_method","line":61}})"));
  r = s.web->curl("/protected/videofolder.cgi", "alice:alicepw", reindex,
                  {"Origin: http://evil.example"});
  EXPECT_EQ(Body(r), Obj(R"({"success":false,"errno":{"section":"common",)"
                         R"("key":"error_origin","line":62}})"));
  EXPECT_FALSE(s.root.exists("/var/spool/orvo_indexing_queue"));
  r = s.web->curl("/protected/videofolder.cgi", "alice:alicepw", reindex,
                  {"Origin: " + s.web->origin()});
  EXPECT_EQ(Body(r), Obj(R"({"success":true})")) << r.out;
  EXPECT_EQ(s.root.read("/var/spool/orvo_indexing_queue"), "R:/vol/video/Films\n");
  EXPECT_EQ(s.root.read("/var/spool/orvo_video_metadata.queue"), "A:/vol/video/Films\n");

  r = s.web->curl("/protected/videofolder.cgi?action=list", "alice:alicepw");
  EXPECT_EQ(Body(r)["folders"][0]["status"], "indexing") << r.out;
}

}  // namespace

namespace {

TEST(Lighttpd, StatusOfTheRealDaemon) {
  th::TempRoot root;
  cgit::WritePlatform(root, {"alice"}, kShares);
  th::Daemon daemon(root);
  ASSERT_TRUE(daemon.start()) << daemon.log();
  cgit::Lighttpd web(root, {{"alice", "alicepw"}}, daemon.port());
  ASSERT_TRUE(web.started()) << web.error_log();

  // Idle, no dongle, nothing scanned in this root.
  th::RunResult r = web.curl("/protected/tvstatus.cgi?action=getinfo", "alice:alicepw");
  EXPECT_EQ(Body(r), Obj(R"({"success":true,"scan_ready":false,"stream_ready":false,)"
                         R"("record_ready":false,"dongle_ready":false,"state":1})"))
      << r.out << web.error_log();

  ASSERT_TRUE(daemon.stop());
  r = web.curl("/protected/tvstatus.cgi?action=getinfo", "alice:alicepw");
  EXPECT_EQ(Body(r), Obj(R"({"success":false,"errno":{"section":"common",)"
                         R"("key":"error_system","line":46}})"));
}

}  // namespace
