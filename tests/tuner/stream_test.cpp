// Streams through the real daemon: commands on the command socket, the
// stand-in tuner and player, the state read back through dtv_status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "tests/support/harness.h"
#include "tests/tuner/fixture.h"

namespace orvodtv {

namespace {

using tunertest::TunerRoot;
using namespace std::chrono_literals;

Json::Value Status(const th::Daemon& d) {
  return tunertest::ParseJson(d.post("action=dtv_status").body);
}

// A process that was reaped: no entry left in /proc at all (a zombie still
// has one).
bool Reaped(int pid) {
  struct stat st;
  return pid > 0 && stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

TEST(Stream, PlainStreamStartsTunerPlayerAndProbeThenStops) {
  TunerRoot r;
  th::Daemon d(r.root(), r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, r));

  ASSERT_EQ(d.command(2), 0) << r.log();
  Json::Value st = Status(d);
  EXPECT_EQ(st["state"].asInt(), 4);
  int tune = st["tune_process"].asInt();
  int player = st["stream_process"].asInt();
  EXPECT_TRUE(th::ProcessAlive(tune));
  EXPECT_TRUE(th::ProcessAlive(player));

  auto tunes = r.starts("tune");
  ASSERT_EQ(tunes.size(), 1u);
  // The title, and the line's id: the tuner takes exactly the line the daemon found.
  EXPECT_EQ(tunes[0], (std::vector<std::string>{
                          "vlc-tune-standin", "Ch 5",
                          std::to_string(r.sid()) + "@" + std::to_string(tunertest::kFrequency)}));
  auto players = r.starts("cvlc");
  ASSERT_EQ(players.size(), 1u);
  EXPECT_EQ(players[0], (std::vector<std::string>{
                            r.root().at("/var/packages/Vidara/target/bin/cvlc"),
                            std::to_string(r.sid()), "-v", "#std{access=http,mux=ts,dst=:9006}"}));

  // The confirmed tuner was probed in a forked child; its facts are cached.
  ASSERT_TRUE(th::WaitFor([&] { return r.root().exists(r.etc("dtv_videoinfo.json")); }));
  Json::Value cache = tunertest::ParseJson(r.root().read(r.etc("dtv_videoinfo.json")));
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0]["service_id"].asInt(), r.sid());
  EXPECT_EQ(cache[0]["frequency"].asInt(), tunertest::kFrequency);
  EXPECT_EQ(cache[0]["width"].asInt(), 720);
  EXPECT_EQ(cache[0]["height"].asInt(), 576);
  EXPECT_TRUE(cache[0]["ish264"].asBool());
  EXPECT_EQ(r.root().read("/standin/ffmpeg.log"),
            "-i http://127.0.0.126:" + std::to_string(r.sid()) + "\n");

  // A second start of the running kind changes nothing.
  EXPECT_EQ(d.command(2), 0);
  EXPECT_EQ(r.starts("cvlc").size(), 1u);

  EXPECT_EQ(d.command(8), 0);
  st = Status(d);
  EXPECT_EQ(st["state"].asInt(), 1);
  EXPECT_EQ(st["stream_process"].asInt(), 0);
  // Nothing uses the tuner any more: the main loop lets it go.
  ASSERT_TRUE(th::WaitFor([&] { return Status(d)["tune_process"].asInt() == 0; }, 10s));
  EXPECT_TRUE(Reaped(player));
  EXPECT_TRUE(Reaped(tune));
  EXPECT_NE(r.log().find("tune unlock"), std::string::npos);
  EXPECT_NE(r.log().find("[4]--http stream stopped--> "), std::string::npos);
}

TEST(Stream, LiveAndPlainShareOneTunerAndTheSegmentsAreCleanedWithoutFollowingLinks) {
  TunerRoot r;
  const std::string seg = "/var/packages/Vidara/tmp/livestream";
  const std::string temp = r.root().at(seg);
  r.root().mkdirs(seg + "/sub");
  r.root().write(seg + "/.keep", "stays");
  r.root().write(seg + "/sub/old.ts", "x");
  r.root().write(seg + "/notes.txt", "not the stream's");
  r.root().write("/outside/precious", "keep me");
  symlink(r.root().at("/outside/precious").c_str(), (temp + "/livestream-900.ts").c_str());
  r.streamConf("{\"channel_id\":" + std::to_string(r.sid()) +
               ",\"frequency\":" + std::to_string(tunertest::kFrequency) +
               ",\"M3U8URL\":\"http://nas/live\",\"temppath\":\"" + temp +
               "\",\"profile\":\"SD_MEDIUM\"}");
  // The channel is known to carry H.264: no audio transcoding in the chain.
  r.root().write(r.etc("dtv_videoinfo.json"),
                 "[{\"service_id\":" + std::to_string(r.sid()) + ",\"ish264\":true,\"mtime\":" +
                     std::to_string(time(nullptr)) + ",\"width\":720,\"height\":576}]");
  th::Daemon d(r.root(), r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, r));

  ASSERT_EQ(d.command(2), 0) << r.log();
  ASSERT_EQ(d.command(10), 0) << r.log();
  Json::Value st = Status(d);
  EXPECT_EQ(st["state"].asInt(), 4);
  EXPECT_GT(st["stream_process"].asInt(), 0);
  EXPECT_GT(st["livehttpstream_process"].asInt(), 0);
  EXPECT_EQ(r.starts("tune").size(), 1u) << "the live stream reuses the tuner";
  auto players = r.starts("cvlc");
  ASSERT_EQ(players.size(), 2u);
  EXPECT_EQ(players[1][3],
            "#transcode{vcodec=h264, venc=x264{profile=baseline,preset=ultrafast,tune=zerolatency, "
            "keyint=30, min-keyint=5,deblock=-1:-2, vb=720}, maxwidth=600, maxheight=320, "
            "deinterlace,fps=15, ab=56}:std{access=livehttp{seglen=5, ratecontrol, "
            "delsegs=true,numsegs=10,index=" +
                temp +
                "/livestream.m3u8,index-url=http://nas/live},"
                "mux=ts{use-key-frames}, dst=" +
                temp + "/livestream-###.ts}");
  ASSERT_TRUE(th::WaitFor([&] { return r.root().exists(seg + "/livestream.m3u8"); }));

  EXPECT_EQ(d.command(8), 0);
  EXPECT_EQ(Status(d)["state"].asInt(), 1);
  EXPECT_FALSE(r.root().exists(seg + "/livestream.m3u8"));
  EXPECT_FALSE(r.root().exists(seg + "/livestream-001.ts"));
  struct stat lst;
  EXPECT_NE(lstat((temp + "/livestream-900.ts").c_str(), &lst), 0) << "the link itself goes";
  // Only the stream's own files go: the rest of the directory stays.
  EXPECT_EQ(r.root().read(seg + "/sub/old.ts"), "x");
  EXPECT_EQ(r.root().read(seg + "/notes.txt"), "not the stream's");
  EXPECT_EQ(r.root().read(seg + "/.keep"), "stays");
  EXPECT_EQ(r.root().read("/outside/precious"), "keep me");
}

TEST(Stream, LiveStreamWithoutTempPathIsRefusedAndStartsNothing) {
  TunerRoot r;
  r.streamConf("{\"channel_id\":" + std::to_string(r.sid()) +
               ",\"M3U8URL\":\"http://nas/live\",\"profile\":\"hd_high\"}");
  th::Daemon d(r.root(), r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, r));
  EXPECT_EQ(d.command(10), 627);
  Json::Value st = Status(d);
  EXPECT_EQ(st["state"].asInt(), 1);
  EXPECT_EQ(st["tune_process"].asInt(), 0);
  EXPECT_TRUE(r.starts("tune").empty());
}

// Start failures of the tuner and the player, and a tuner that never
// confirms: each leaves state 1, empty slots and no child behind.
TEST(Stream, FailedStartsLeaveNothingRunning) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> standins;
    int result;
    bool probed;
  };
  const Case cases[] = {
      {"tuner ends at once", {{"TUNE_EXIT_AT_ONCE", "1"}}, 708, false},
      {"player ends at once", {{"CVLC_EXIT_AT_ONCE", "255"}}, 623, true},
      // Ends while the daemon still waits for it to serve, as VLC does when
      // its output cannot be set up: never ready, so never started.
      {"player cannot write",
       {{"CVLC_EXIT_AFTER_MS", "300"}, {"CVLC_EXIT_STATUS", "3"}},
       623,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TunerRoot r;
    r.standins(c.standins);
    th::Daemon d(r.root(), r.daemonEnv());
    ASSERT_TRUE(tunertest::Start(d, r));
    EXPECT_EQ(d.command(2), c.result);
    Json::Value st = Status(d);
    EXPECT_EQ(st["state"].asInt(), 1);
    EXPECT_EQ(st["stream_process"].asInt(), 0);
    EXPECT_EQ(st["tune_process"].asInt(), 0);
    EXPECT_NE(r.log().find("try Tune Lock result:" + std::string(c.result == 708 ? "708" : "0")),
              std::string::npos);
    EXPECT_EQ(r.log().find("Start stream[query=1] failed") != std::string::npos, c.result == 623)
        << r.log();
    EXPECT_EQ(r.log().find("--Start stream--> ok"), std::string::npos);
    for (const char* role : {"tune", "cvlc"})
      for (int pid : r.pids(role)) EXPECT_TRUE(th::WaitFor([&] { return Reaped(pid); })) << role;
    if (c.probed)
      EXPECT_TRUE(th::WaitFor([&] { return r.root().exists("/standin/ffmpeg.log"); }));
    else
      EXPECT_FALSE(r.root().exists("/standin/ffmpeg.log"));
    // The daemon still serves.
    EXPECT_EQ(d.command(0), 0);
  }
}

TEST(Stream, TunerThatNeverConfirmsIsStoppedAndNotProbed) {
  TunerRoot r;
  r.standins({{"TUNE_NO_LISTEN", "1"}});
  th::Daemon d(r.root(), r.daemonEnv());
  ASSERT_TRUE(tunertest::Start(d, r));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(d.command(2), -1);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 11s);  // grace second, ten checks, then the stop
  Json::Value st = Status(d);
  EXPECT_EQ(st["state"].asInt(), 1);
  EXPECT_EQ(st["tune_process"].asInt(), 0);
  // The player starts up while the tuner tunes; a tuner that never serves
  // leaves no player behind.
  EXPECT_EQ(st["stream_process"].asInt(), 0);
  EXPECT_LE(r.pids("cvlc").size(), 1u);
  for (int pid : r.pids("cvlc")) EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << pid;
  EXPECT_FALSE(r.root().exists("/standin/ffmpeg.log"));
  EXPECT_NE(r.log().find("try Tune Lock result:-1"), std::string::npos);
}

}  // namespace

}  // namespace orvodtv
