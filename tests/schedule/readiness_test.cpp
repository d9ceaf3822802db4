// Readiness flags, the settings readers and the status action: which files
// load decides what the front end is told the daemon can do.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "daemon/api/actions.h"
#include "daemon/api/dispatch.h"
#include "daemon/core/log.h"
#include "daemon/core/settings.h"
#include "daemon/core/state.h"
#include "daemon/schedule/data.h"
#include "daemon/schedule/readiness.h"
#include "platform/common/jsonx.h"
#include "platform/common/lineup_conf.h"
#include "platform/common/paths.h"
#include "platform/media/folderconf.h"
#include "tests/schedule/fixture.h"

namespace orvodtv {

namespace {

using schedtest::ParseJson;

class Readiness : public schedtest::ScheduleTest {
 protected:
  Readiness() { DaemonStateReset(0); }
  ~Readiness() override { DaemonStateReset(0); }

  void Put(const std::string& name, const char* content) {
    if (content) {
      root_.write(etc(name), content);
    } else {
      remove(root_.at(etc(name)).c_str());
    }
  }
};

TEST_F(Readiness, StatusReportsTheFlagsTheFilesAllow) {
  const char* kChannels = "News:506000000:x:101\n";
  struct Case {
    const char* name;
    const char* scan;
    const char* channels;
    const char* schedule;
    const char* stream;
    bool scan_ready, stream_ready, record_ready;
  };
  const Case cases[] = {
      {"everything there", "{}", kChannels, "[]", R"({"channel_id":101})", true, true, true},
      {"no files at all", nullptr, nullptr, nullptr, nullptr, false, false, false},
      {"no stream channel", "{}", kChannels, "[]", R"({"channel_id":-1})", true, false, true},
      {"stream channel 0", "{}", kChannels, "[]", R"({"channel_id":0})", true, false, true},
      {"stream channel as text", "{}", kChannels, "[]", R"({"channel_id":"101"})", true, false, true},
      {"stream settings broken", "{}", kChannels, "[]", "{", true, false, true},
      {"no channel list", "{}", nullptr, "[]", R"({"channel_id":101})", true, false, false},
      {"schedule broken", "{}", kChannels, "{\"a\":1}", R"({"channel_id":101})", true, true, false},
      {"schedule missing", "{}", kChannels, nullptr, R"({"channel_id":101})", true, true, false},
      {"empty channel list still loads", "{}", "", "[]", R"({"channel_id":101})", true, true, true},
      {"scan settings broken", "x", kChannels, "[]", R"({"channel_id":101})", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("scan.conf", c.scan);
    Put("channels.conf", c.channels);
    Put("dtv_schedule.json", c.schedule);
    Put("stream.conf", c.stream);
    Json::Value reply(Json::objectValue);
    ASSERT_TRUE(dtvStatus(reply));
    EXPECT_EQ(reply["scan_ready"], Json::Value(c.scan_ready));
    EXPECT_EQ(reply["stream_ready"], Json::Value(c.stream_ready));
    EXPECT_EQ(reply["record_ready"], Json::Value(c.record_ready));
    EXPECT_EQ(State().update_ready.load(), c.channels != nullptr);
    EXPECT_FALSE(reply.isMember("errno"));
  }
}

TEST_F(Readiness, StatusReportsProcessesStateAndDongle) {
  State().process_table[SLOT_SCAN] = 11;
  State().process_table[SLOT_STREAM] = 12;
  State().process_table[SLOT_RECORD] = 13;
  State().process_table[SLOT_UPDATE] = 14;
  State().process_table[SLOT_TUNE] = 15;
  State().process_table[SLOT_LIVEHTTPSTREAM] = 16;
  State().process_table[SLOT_PROBE] = 17;
  State().state = STATE_RECORDING | STATE_STREAMING;
  State().tuned_channel_id = 1101;
  State().tuned_frequency = 506000000;
  State().dongle_status = 0;
  Json::Value reply(Json::objectValue);
  ASSERT_TRUE(dtvStatus(reply));
  // No DVB device in the sandbox: the fresh probe finds no dongle.
  EXPECT_EQ(State().dongle_status.load(), DONGLE_NOT_FOUND);
  const Json::Value expected = ParseJson(R"({"stream_ready":false,"scan_ready":false,
    "record_ready":false,"dongle_ready":false,"scan_process":11,"update_process":14,
    "stream_process":12,"livehttpstream_process":16,"record_process":13,"tune_process":15,
    "tuned_service_id":1101,"tuned_frequency":506000000,"state":6})");
  EXPECT_EQ(reply, expected);

  // The HTTP path writes the text itself: the same members, and the form of
  // every other reply (sorted keys, compact, "success", a line feed).
  State().process_table[SLOT_SCAN] = -2147483647 - 1;  // the widest values
  State().process_table[SLOT_TUNE] = 2147483647;
  State().state = 4294967295u;
  ApiRequest request;
  request.action = copyPostValue("dtv_status", 10);
  const std::string text = dispatchAction(request);
  Json::Value widest = expected;
  widest["scan_process"] = -2147483647 - 1;
  widest["tune_process"] = 2147483647;
  widest["state"] = -1;  // the mask as the document path writes it
  widest["success"] = true;
  EXPECT_EQ(ParseJson(text), widest) << text;
  EXPECT_EQ(text, ReplyText(widest));
}

// A tuner pulled out shows in the status within the probe's reuse bound,
// however fast the front end polls, and one plugged in likewise; an
// operation always probes afresh.  The virtual adapter's frontend node is a
// plain file that is there while the adapter is "plugged in".
TEST_F(Readiness, ATunerPulledOutOrPluggedInShowsWithinASecond) {
  const std::string node = "/dev/dvb/adapter0/frontend0";
  auto statusShows = [](bool plugged) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      Json::Value reply(Json::objectValue);
      EXPECT_TRUE(dtvStatus(reply));
      if (reply["dongle_ready"] == Json::Value(plugged)) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
  };
  root_.write(node, "");
  EXPECT_TRUE(statusShows(true));
  ASSERT_EQ(remove(root_.at(node).c_str()), 0);
  EXPECT_TRUE(statusShows(false));
  root_.write(node, "");
  EXPECT_TRUE(statusShows(true));
  ASSERT_EQ(remove(root_.at(node).c_str()), 0);
  EXPECT_EQ(RefreshDongleStatus(), DONGLE_NOT_FOUND);
  Json::Value reply(Json::objectValue);
  ASSERT_TRUE(dtvStatus(reply));
  EXPECT_EQ(reply["dongle_ready"], Json::Value(false));
}

// The status action keeps only each file's outcome: while a watch on the
// settings directory says the file is unchanged, or (where no watch can be
// had) while the file's identity is unchanged.  Every change must show at
// the next poll: a stale flag would tell the front end it can record or
// stream when it cannot.  Each test runs with the watch and without it.
class StatusMemory : public Readiness, public ::testing::WithParamInterface<bool> {
 protected:
  StatusMemory() { StatusReadinessWatch(watching()); }
  ~StatusMemory() override { StatusReadinessWatch(true); }
  bool watching() const { return GetParam(); }

  // Rewrites the file's content in place (same inode), as an editor or a
  // plain fopen/fwrite would.
  void Rewrite(const std::string& name, const char* content) {
    FILE* f = fopen(root_.at(etc(name)).c_str(), "r+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), 0), 0);
    ASSERT_GE(fputs(content, f), 0);
    fclose(f);
  }
  // Replaces the file by rename, as the daemon's own saves do.
  void Replace(const std::string& name, const char* content) {
    root_.write(etc(name + ".new"), content);
    ASSERT_EQ(rename(root_.at(etc(name + ".new")).c_str(), root_.at(etc(name)).c_str()), 0);
  }
  // Polls once to fill the memory and checks that the next poll takes the
  // outcome of every file from it (without the watch: of every present file,
  // once the files are old enough to be remembered), so the change that
  // follows really meets a remembered outcome.
  void Remember(uint64_t present = 4, uint64_t watched = 4) {
    if (!watching()) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    Json::Value reply(Json::objectValue);
    ASSERT_TRUE(dtvStatus(reply));
    const uint64_t before = StatusReadinessReuses();
    ASSERT_TRUE(dtvStatus(reply));
    ASSERT_EQ(StatusReadinessReuses() - before, watching() ? watched : present);
  }
  void Expect(bool scan, bool stream, bool record, bool update) {
    Json::Value reply(Json::objectValue);
    ASSERT_TRUE(dtvStatus(reply));
    EXPECT_EQ(reply["scan_ready"], Json::Value(scan));
    EXPECT_EQ(reply["stream_ready"], Json::Value(stream));
    EXPECT_EQ(reply["record_ready"], Json::Value(record));
    EXPECT_EQ(State().update_ready.load(), update);
  }
  void PutAll() {
    Put("scan.conf", "{}");
    Put("channels.conf", "News:506000000:x:101\n");
    Put("stream.conf", R"({"channel_id":101})");
    Put("dtv_schedule.json", "[]");
  }
};

INSTANTIATE_TEST_SUITE_P(WatchedAndStatted, StatusMemory, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Watched" : "Statted";
                         });

TEST_P(StatusMemory, EveryKindOfChangeShowsAtTheNextPoll) {
  PutAll();
  Remember();
  Expect(true, true, true, true);

  // Each flag below follows from exactly one changed file.
  Replace("scan.conf", "x");                   // replaced: new inode
  Rewrite("stream.conf", R"({"channel_id":-1})");  // in place, other size
  Put("dtv_schedule.json", "{}");                  // replaced
  Expect(false, false, false, true);

  Remember();
  Rewrite("scan.conf", "{ }");                 // in place, other size
  Put("channels.conf", nullptr);               // removed
  Expect(true, false, false, false);

  Remember(3);  // channels.conf is gone
  Put("channels.conf", "News:506000000:x:101\n");  // back
  Replace("stream.conf", R"({"channel_id":101})");
  Put("dtv_schedule.json", nullptr);                // removed
  Expect(true, true, false, true);
}

// A rewrite of the same size at once may keep size and times (the clock
// ticks in steps): the stat way must not remember such a file yet, and the
// watch must see the rewrite itself.
TEST_P(StatusMemory, ASameSizeRewriteShowsAtOnce) {
  PutAll();
  Put("dtv_schedule.json", "[{}]");
  Expect(true, true, true, true);
  Expect(true, true, true, true);
  Rewrite("stream.conf", R"({"channel_id":-11})");
  Rewrite("dtv_schedule.json", "[[]]");
  Expect(true, false, false, true);
}

// What the directory watch cannot see by itself: a file that is a link
// (its target changes elsewhere) and the directory replaced as a whole.
TEST_P(StatusMemory, LinksAndAReplacedDirectoryShow) {
  PutAll();
  const std::string target = root_.at("/elsewhere/channels.conf");
  root_.write("/elsewhere/channels.conf", "News:506000000:x:101\n");
  Put("channels.conf", nullptr);
  ASSERT_EQ(symlink(target.c_str(), root_.at(etc("channels.conf")).c_str()), 0);
  Remember(4, 3);  // the link is statted each time, its target is too young
  Expect(true, true, true, true);
  ASSERT_EQ(remove(target.c_str()), 0);
  Expect(true, false, false, false);
  root_.write("/elsewhere/channels.conf", "News:506000000:x:101\n");
  Expect(true, true, true, true);
  // The settings the web side writes are never read through a link: what
  // they name decides what the daemon runs.
  for (const char* name : {"stream.conf", "scan.conf"}) {
    SCOPED_TRACE(name);
    const std::string settingsTarget = root_.at(std::string("/elsewhere/") + name);
    root_.write(std::string("/elsewhere/") + name, R"({"channel_id":101})");
    Put(name, nullptr);
    ASSERT_EQ(symlink(settingsTarget.c_str(), root_.at(etc(name)).c_str()), 0);
    const bool isStream = std::string(name) == "stream.conf";
    Expect(isStream, !isStream, true, true);
    Put(name, nullptr);
    Put(name, R"({"channel_id":101})");
    Expect(true, true, true, true);
  }

  // The settings directory moved away and a new one in its place, as a
  // restore from a backup would do it.
  const std::string dir = root_.at("/var/packages/Vidara/etc");
  Remember(4, 3);
  ASSERT_EQ(rename(dir.c_str(), (dir + ".old").c_str()), 0);
  Put("scan.conf", "{}");
  Put("channels.conf", "News:506000000:x:101\n");
  Expect(true, false, false, true);  // no stream settings, no schedule
  Put("stream.conf", R"({"channel_id":101})");
  Put("dtv_schedule.json", "[]");
  Expect(true, true, true, true);
}

// The loaders on their own, in the order the main loop runs them at start:
// the channel loader decides record_ready from what the schedule loader of
// the same DtvData found before.
TEST_F(Readiness, LoadersFollowTheirOrder) {
  Put("channels.conf", "News:1:2\n");
  Put("dtv_schedule.json", "[]");
  Put("stream.conf", R"({"channel_id":2})");
  DtvData data;
  EXPECT_TRUE(RefreshChannelReadiness(data));
  EXPECT_FALSE(State().record_ready.load());  // schedule not loaded into this data yet
  EXPECT_TRUE(State().stream_ready.load());
  EXPECT_TRUE(RefreshScheduleReadiness(data));
  EXPECT_TRUE(State().record_ready.load());
  EXPECT_TRUE(RefreshChannelReadiness(data));
  EXPECT_TRUE(State().record_ready.load());

  Put("channels.conf", nullptr);
  EXPECT_FALSE(RefreshChannelReadiness(data));
  EXPECT_FALSE(State().stream_ready.load());
  EXPECT_FALSE(State().update_ready.load());
  EXPECT_FALSE(State().record_ready.load());
  EXPECT_FALSE(RefreshScanReadiness(data));
  EXPECT_FALSE(State().scan_ready.load());
  EXPECT_EQ(RefreshDongleStatus(), DONGLE_NOT_FOUND);
}

TEST_F(Readiness, RecordSettingsDefaults) {
  struct Case {
    const char* content;  // nullptr: no file
    int pre, post;
    bool close;
  };
  const Case cases[] = {
      {nullptr, 10, 0, false},
      {"not json", 10, 0, false},
      {"[1,2]", 10, 0, false},
      {R"({"pre_recording":180,"post_recording":120,"closestreaming":"yes"})", 180, 120, true},
      {R"({"pre_recording":"30","post_recording":1.5,"closestreaming":"YeS"})", 10, 0, true},
      {R"({"pre_recording":0,"closestreaming":"no"})", 0, 0, false},
      {R"({"pre_recording":99999999999,"closestreaming":true})", 10, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    Put("record.conf", c.content);
    const RecordSettings s = LoadRecordSettings();
    EXPECT_EQ(s.pre_recording, c.pre);
    EXPECT_EQ(s.post_recording, c.post);
    EXPECT_EQ(s.close_streaming, c.close);
  }
  Put("stream.conf", nullptr);
  EXPECT_TRUE(LoadStreamSettings().isNull());
  Put("stream.conf", R"({"channel_id":5,"temppath":"/x"})");
  EXPECT_EQ(jsonx::IntAt(LoadStreamSettings(), "channel_id"), 5);
}

// The settings the web server's user writes are read by root only as a
// plain file reached without a link: a link to a file of root's only, a FIFO
// (which would hold the reader) or a directory under the name reads as no
// file at all.  Each reader's answer for a plain file shows the content is
// taken when it is one.
TEST_F(Readiness, WebSettingsAreReadOnlyAsPlainFiles) {
  struct File {
    const char* name;
    const char* content;
    std::function<std::string()> seen;  // what the daemon makes of the file
  };
  const File files[] = {
      {"scan.conf", R"({"select_country":"Germany"})",
       [] {
         DtvData data;
         return std::string(RefreshScanReadiness(data) ? "scan ready" : "no scan settings");
       }},
      {"record.conf", R"({"pre_recording":45,"post_recording":15,"closestreaming":"yes"})",
       [] {
         const RecordSettings r = LoadRecordSettings();
         return std::to_string(r.pre_recording) + "/" + std::to_string(r.post_recording) + "/" +
                (r.close_streaming ? "close" : "keep");
       }},
      {"stream.conf", R"({"channel_id":101})",
       [] { return std::to_string(jsonx::IntAt(LoadStreamSettings(), "channel_id", -1)); }},
      {"folder.conf", R"([{"share":"tv","subpath":"Recordings","section":"tv_record"}])",
       [] {
         Json::Value folders;
         return ORVOVidara::ORVOVideoFolderConfLoad(folders) ? jsonx::Compact(folders) : "none";
       }},
      {"lineup.conf", R"({"enabled":true,"port":5044})",
       [] {
         const lineupconf::Settings s = lineupconf::LoadSettings(paths::LineupConfFile());
         return std::string(s.enabled ? "on" : "off") + ":" + std::to_string(s.port) + s.error;
       }},
  };
  enum Kind { kPlain, kLinkToRootsFile, kFifo, kDirectory };
  const struct {
    const char* what;
    Kind kind;
  } kinds[] = {{"a link to a file of root's only", kLinkToRootsFile},
               {"a FIFO", kFifo},
               {"a directory", kDirectory}};
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = root_.at(etc(f.name));
    Put(f.name, nullptr);
    const std::string missing = f.seen();
    Put(f.name, f.content);
    const std::string plain = f.seen();
    ASSERT_NE(plain, missing) << "the plain file is not read";
    Put(f.name, nullptr);
    for (const auto& k : kinds) {
      SCOPED_TRACE(k.what);
      switch (k.kind) {
        case kLinkToRootsFile:
          root_.write(std::string("/root-only/") + f.name, f.content, 0600);
          ASSERT_EQ(symlink(root_.at(std::string("/root-only/") + f.name).c_str(), path.c_str()), 0);
          break;
        case kFifo:
          ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
          break;
        case kDirectory:
          ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
          break;
        case kPlain:
          break;
      }
      EXPECT_EQ(f.seen(), missing);
      ASSERT_EQ(remove(path.c_str()), 0);
    }
  }
}

}  // namespace

}  // namespace orvodtv
