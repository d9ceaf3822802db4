// videofolder.cgi's part for media centres: the lineup server's switch, port
// and allowed networks, listed and saved only in a form the server uses.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cgi/videofolder/action_video_folder.h"
#include "platform/common/jsonx.h"
#include "platform/common/lineup_conf.h"
#include "tests/cgi/cgi_support.h"

namespace {

Json::Value Obj(const std::string& text) {
  Json::Value v;
  jsonx::Parse(text, v);
  return v;
}

struct Fixture {
  th::TempRoot root;
  th::ScopedRoot scoped{root.path()};
  cgit::FakeDaemon daemon;
  Fixture() {
    cgit::WritePlatform(root, {"alice", "root"}, R"({"video": {"path": "/vol/video"}})");
    root.write("/var/packages/Vidara/etc/folder.conf", R"([{"share": "video", "subpath": ""}])");
    setenv("HTTP_HOST", "nas.example:5000", 1);
    setenv("HTTP_ORIGIN", "http://nas.example:5000", 1);
  }
  ~Fixture() {
    unsetenv("HTTP_HOST");
    unsetenv("HTTP_ORIGIN");
  }
  cgit::Response run(const std::string& user, const std::string& body) {
    cgit::Request req;
    req.user = user;
    req.method = "POST";
    req.body = body;
    return cgit::RunHandler<VideoFolderHandler>(req);
  }
  std::string file(const std::string& name) { return root.read("/var/packages/Vidara/etc/" + name); }
};

std::string Save(const std::string& enabled, const std::string& port, const std::string& networks) {
  return cgit::Form({{"action", "save"}, {"pre_recording", "60"}, {"post_recording", "60"},
                     {"lineup_enabled", enabled}, {"lineup_port", port}, {"lineup_networks", networks}});
}

TEST(LineupSettings, SavedAsTheServerReadsThemAndListedBack) {
  Fixture f;
  f.root.write("/var/packages/Vidara/etc/lineup.conf", R"({"enabled": false, "port": 5004, "later": "kept"})");
  cgit::Response r = f.run("root", Save("true", "5010", "192.168.178.0/24\n::1"));
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(Obj(f.file("lineup.conf")), Obj(R"({"enabled": true, "port": 5010,
      "allowed_networks": "192.168.178.0/24\n::1", "later": "kept"})"));

  // The server's own reading of the file: on, that port, those networks.
  lineupconf::Settings s = lineupconf::LoadSettings(f.root.etc("lineup.conf"));
  EXPECT_EQ(s.error, "");
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.port, 5010);
  EXPECT_EQ(s.networks.size(), 2u);

  r = f.run("root", "action=list");
  EXPECT_EQ(r.json["lineup_enabled"], true);
  EXPECT_EQ(r.json["lineup_port"], 5010);
  EXPECT_EQ(r.json["lineup_networks"], "192.168.178.0/24\n::1");

  // A save of an older page, without the part, leaves the file alone.
  const std::string before = f.file("lineup.conf");
  r = f.run("root", cgit::Form({{"action", "save"}, {"pre_recording", "61"}}));
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(f.file("lineup.conf"), before);
  EXPECT_EQ(Obj(f.file("record.conf"))["pre_recording"], 61);

  // Switched off, the rest stays as given.
  ASSERT_TRUE(f.run("root", Save("false", "5010", "10.0.0.0/8")).ok);
  EXPECT_EQ(Obj(f.file("lineup.conf"))["enabled"], false);
}

TEST(LineupSettings, WhatTheServerCouldNotUseIsRefusedWithNothingWritten) {
  Fixture f;
  f.root.write("/var/packages/Vidara/etc/record.conf", R"({"closestreaming":"no","post_recording":1,"pre_recording":1})");
  const std::string record = f.file("record.conf");
  const struct {
    const char* port;
    const char* networks;
    const char* param;
    const char* named;  // a part of the reason
  } cases[] = {
      {"80", "10.0.0.0/8", "lineup_port", "below 1024"},
      {"0", "10.0.0.0/8", "lineup_port", "1024 to 65535"},
      {"65536", "10.0.0.0/8", "lineup_port", "1024 to 65535"},
      {"50 04", "10.0.0.0/8", "lineup_port", "1024 to 65535"},
      {"", "10.0.0.0/8", "lineup_port", "1024 to 65535"},
      {"-5004", "10.0.0.0/8", "lineup_port", "1024 to 65535"},
      {"9006", "10.0.0.0/8", "lineup_port", "TV server itself"},
      {"5004", "10.0.0.0/33", "lineup_networks", "\"10.0.0.0/33\""},
      {"5004", "10.0.0.0/8, 192.168.1.1/24", "lineup_networks", "\"192.168.1.1/24\""},
      {"5004", "home", "lineup_networks", "\"home\""},
      {"5004", " , ", "lineup_networks", "at least one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.port) + " / " + c.networks);
    cgit::Response r = f.run("root", Save("true", c.port, c.networks));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json["errno"], Obj(R"({"section": "common", "key": "error_param_invalid", "line": 92})"));
    EXPECT_EQ(r.json["param"], c.param);
    EXPECT_NE(r.json["reason"].asString().find(c.named), std::string::npos) << r.json["reason"];
    EXPECT_FALSE(f.root.exists("/var/packages/Vidara/etc/lineup.conf"));
    EXPECT_EQ(f.file("record.conf"), record);
    EXPECT_FALSE(f.root.exists("/var/packages/Vidara/etc/stream.conf"));
  }

  // A plain user changes nothing.
  cgit::Response r = f.run("alice", Save("true", "5004", "10.0.0.0/8"));
  EXPECT_EQ(r.json["errno"]["key"], "error_privilege_not_enough");
  EXPECT_FALSE(f.root.exists("/var/packages/Vidara/etc/lineup.conf"));
}

}  // namespace
