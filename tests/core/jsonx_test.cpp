#include <gtest/gtest.h>
#include <json/json.h>
#include <cstdint>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "platform/media/orvovidara.h"
#include "tests/support/harness.h"

namespace orvodtv {

namespace {

TEST(Jsonx, WrongTypesReadAsAbsent) {
  Json::Value v;
  ASSERT_TRUE(jsonx::Parse(R"({"i":5,"s":"x","b":true,"a":[1],"big":99999999999,"f":2.5})", v));
  struct Case { const char* key; int i; bool b; std::string s; };
  const Case cases[] = {
      {"i", 5, false, ""}, {"s", 0, false, "x"}, {"b", 0, true, ""},
      {"a", 0, false, ""}, {"big", 0, false, ""}, {"f", 0, false, ""}, {"none", 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(jsonx::IntAt(v, c.key), c.i);
    EXPECT_EQ(jsonx::BoolAt(v, c.key), c.b);
    EXPECT_EQ(jsonx::StrAt(v, c.key), c.s);
  }
  EXPECT_EQ(jsonx::Int64At(v, "big"), 99999999999LL);
  // Member lookups on arrays, strings and null never throw.
  Json::Value arr(Json::arrayValue);
  EXPECT_TRUE(jsonx::Get(arr, "x").isNull());
  EXPECT_TRUE(jsonx::At(v, 0).isNull());
  EXPECT_TRUE(jsonx::At(jsonx::Get(v, "a"), 1).isNull());
  EXPECT_EQ(jsonx::Int(jsonx::At(jsonx::Get(v, "a"), 0)), 1);
}

TEST(Jsonx, ParseRejectsGarbageAndDeepNesting) {
  Json::Value v(5);
  EXPECT_FALSE(jsonx::Parse("{\"a\":", v));
  EXPECT_TRUE(v.isNull());
  EXPECT_FALSE(jsonx::Parse(std::string(100000, '['), v));
  EXPECT_FALSE(jsonx::Parse(std::string("\x01\xff\xfe", 3), v));
}

// Both forms of Append (copying, taking over) on every kind of receiver: a
// list grows, anything else becomes a list of the one element.
TEST(Jsonx, AppendMakesAListOfAnyReceiver) {
  struct Case { const char* receiver; const char* expected; };
  const Case cases[] = {
      {"null", R"([{"a":[1,2]}])"},
      {"[]", R"([{"a":[1,2]}])"},
      {"[7]", R"([7,{"a":[1,2]}])"},
      {R"({"k":1})", R"([{"a":[1,2]}])"},
      {R"("text")", R"([{"a":[1,2]}])"},
      {"5", R"([{"a":[1,2]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receiver);
    Json::Value element, expected;
    ASSERT_TRUE(jsonx::Parse(R"({"a":[1,2]})", element));
    ASSERT_TRUE(jsonx::Parse(c.expected, expected));
    Json::Value copied, moved;
    ASSERT_TRUE(jsonx::Parse(c.receiver, copied));
    ASSERT_TRUE(jsonx::Parse(c.receiver, moved));
    const Json::Value& kept = element;
    jsonx::Append(copied, kept);
    EXPECT_EQ(copied, expected);
    EXPECT_EQ(element["a"].size(), 2u);  // a copy leaves the element whole
    Json::Value& added = jsonx::Append(moved, std::move(element));
    EXPECT_EQ(moved, expected);
    EXPECT_EQ(&added, &moved[moved.size() - 1]);
  }
}

TEST(Jsonx, CompactIsSortedWithoutSpaces) {
  Json::Value v;
  v["success"] = false;
  v["errno"] = 401;
  EXPECT_EQ(jsonx::Compact(v), "{\"errno\":401,\"success\":false}");
  EXPECT_EQ(jsonx::Compact(Json::Value()), "null");
}

// Compact writes most documents itself and leaves the rest to jsoncpp; the
// text must be the same either way, byte for byte: saved files and replies
// are compared and parsed by others.
std::string JsoncppCompact(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  return Json::writeString(builder, v);
}

TEST(Jsonx, CompactWritesWhatJsoncppWrites) {
  Json::Value holes(Json::arrayValue);
  holes[3] = 1;  // indexes 0 to 2 never set
  Json::Value nested;
  nested["list"].append(Json::Value(Json::objectValue));
  nested["list"].append(Json::Value(Json::arrayValue));
  nested["list"].append(holes);
  nested["b"]["c"]["d"] = "deep";
  Json::Value odd_keys;
  odd_keys["a\"b"] = 1;
  odd_keys[std::string("n\0ul", 4)] = 2;
  odd_keys["\xc3\xa9t\xc3\xa9"] = 3;
  odd_keys["Z"] = 4;
  odd_keys["a"] = 5;
  odd_keys["ab"] = 6;
  const Json::Value cases[] = {
      Json::Value(), Json::Value(true), Json::Value(false), Json::Value(0), Json::Value(-17),
      Json::Value(Json::Int64(INT64_MIN)), Json::Value(Json::UInt64(UINT64_MAX)),
      Json::Value(5.0), Json::Value(2.5), Json::Value(1e300), Json::Value(-0.0),
      Json::Value(""), Json::Value("plain text / with ~ and '"), Json::Value("quote \" here"),
      Json::Value("back\\slash"), Json::Value("tab\tnew\nline"), Json::Value("\x7f del"),
      Json::Value(std::string("nul\0byte", 8)), Json::Value("caf\xc3\xa9 \xf0\x9f\x93\xba"),
      Json::Value("broken \xc3 utf8"), Json::Value(Json::arrayValue),
      Json::Value(Json::objectValue), holes, nested, odd_keys,
  };
  for (const Json::Value& c : cases) {
    const std::string expected = JsoncppCompact(c);
    SCOPED_TRACE(expected);
    EXPECT_EQ(jsonx::Compact(c), expected);
    // The same value deep inside a list of entries.
    Json::Value list(Json::arrayValue);
    list.append(Json::Value(Json::objectValue))["x"] = c;
    list[0]["id"] = 1;
    EXPECT_EQ(jsonx::Compact(list), JsoncppCompact(list));
  }
}

TEST(Ojson, FailedLoadLeavesNullAndSaveIsAtomic) {
  th::TempRoot root;
  std::string p = root.etc("doc.json");
  ORVOVideoOjson doc;
  EXPECT_FALSE(doc.load(p));
  EXPECT_TRUE(doc.isNull());
  root.write("/var/packages/Vidara/etc/doc.json", "[1,2,");
  EXPECT_FALSE(doc.load(p));
  EXPECT_TRUE(doc.isNull());

  doc = Json::Value(Json::arrayValue);
  doc.append(7);
  ASSERT_TRUE(doc.save());
  ORVOVideoOjson again;
  ASSERT_TRUE(again.load(p));
  EXPECT_EQ(jsonx::Int(again[0]), 7);

  // A save into a directory that is gone fails and leaves nothing behind.
  ORVOVideoOjson lost;
  lost = Json::Value(1);
  EXPECT_FALSE(lost.saveas(root.at("/no/such/dir/x.json")));
}

// A save gets the daemon's mode whatever was there before it: a file
// planted under the name with a mode of its own (writable by all), or a
// link, which is replaced and never followed.
TEST(Ojson, SaveHasAFixedModeAndReplacesAPlantedLink) {
  th::TempRoot root;
  const std::string p = root.etc("dtv_repeat_schedule.json");
  root.write("/var/packages/Vidara/etc/dtv_repeat_schedule.json", "[]", 0666);
  ASSERT_EQ(chmod(p.c_str(), 0666), 0);
  ORVOVideoOjson doc;
  ASSERT_TRUE(doc.load(p));
  doc.append(1);
  ASSERT_TRUE(doc.save());
  struct stat st;
  ASSERT_EQ(lstat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  root.write("/elsewhere/target", "precious");
  ASSERT_EQ(unlink(p.c_str()), 0);
  ASSERT_EQ(symlink(root.at("/elsewhere/target").c_str(), p.c_str()), 0);
  ASSERT_TRUE(doc.saveas(p));
  EXPECT_EQ(root.read("/elsewhere/target"), "precious");
  ASSERT_EQ(lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(UniqueId, Splits) {
  struct Case { const char* text; int rc; int sid; int freq; };
  const Case cases[] = {
      {"1537@578000", 0, 1537, 578000}, {"@", -1, 0, 0},        {"1@", -1, 1, 0},
      {"@5", -1, 0, 0},                 {"abc@def", -1, 0, 0},  {"99999999999@1", -1, 0, 0},
      {"12", -1, 0, 0},                 {"", -1, 0, 0},         {"1@2@3", -1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int sid = -7, freq = -7;
    EXPECT_EQ(ORVOVidara::ORVOVideoDTVParserUniqueId(c.text, &sid, &freq), c.rc);
    EXPECT_EQ(sid, c.sid);
    EXPECT_EQ(freq, c.freq);
  }
}

TEST(Paths, EverythingUnderTheRoot) {
  th::ScopedRoot r("/tmp/xyz/");
  EXPECT_EQ(paths::ScheduleFile(), "/tmp/xyz/var/packages/Vidara/etc/dtv_schedule.json");
  EXPECT_EQ(paths::DvbFrontend(0, 0), "/tmp/xyz/dev/dvb/adapter0/frontend0");
  EXPECT_EQ(paths::PidFile("orvodtv"), "/tmp/xyz/var/run/orvodtv.pid");
  setenv("ORVODTV_ROOT", "", 1);
  EXPECT_EQ(paths::LogFile(), "/var/log/orvodtv.log");
}

// The web side's settings live in etc/settings where that directory is (an
// installed package), in etc itself where it is not (an older layout); a
// link under that name counts as no directory.
TEST(Paths, SettingsDirectoryWhenThere) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  const std::string etc = root.at("/var/packages/Vidara/etc");
  root.mkdirs("/var/packages/Vidara/etc");
  EXPECT_EQ(paths::StreamConfFile(), etc + "/stream.conf");
  root.mkdirs("/elsewhere");
  ASSERT_EQ(symlink(root.at("/elsewhere").c_str(), (etc + "/settings").c_str()), 0);
  EXPECT_EQ(paths::RecordConfFile(), etc + "/record.conf");
  ASSERT_EQ(unlink((etc + "/settings").c_str()), 0);
  root.mkdirs("/var/packages/Vidara/etc/settings");
  for (const std::string& f : {paths::StreamConfFile(), paths::RecordConfFile(), paths::ScanConfFile(),
                               paths::FolderConfFile(), paths::LineupConfFile(), paths::GuideConfFile()})
    EXPECT_EQ(f.substr(0, etc.size() + 10), etc + "/settings/") << f;
  EXPECT_EQ(paths::ScheduleFile(), etc + "/dtv_schedule.json");
  EXPECT_EQ(paths::GuideDir(), etc + "/EPG");
}

}  // namespace

}  // namespace orvodtv
