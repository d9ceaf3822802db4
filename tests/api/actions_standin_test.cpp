// The stream and scan actions over HTTP against the real daemon, with the
// stand-in tuner, player and scanner doing what the main loop asks of them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "tests/api/actions_http_support.h"
#include "tests/tuner/fixture.h"

namespace orvodtv {

namespace {

using actions_http::Call;
using tunertest::TunerRoot;
using namespace std::chrono_literals;

Json::Value Status(const th::Daemon& d) { return Call(d, "dtv_status"); }

TEST(ActionsWithStandins, BroadcastConnect) {
  TunerRoot r;
  th::Daemon d(r.root(), r.daemonEnv());
  ASSERT_TRUE(d.start());

  // Nothing streams yet: the stop step's 624 stays beside the start's success.
  EXPECT_EQ(jsonx::Compact(Call(d, "broadcast_connect", {{"protocol", "http"}})),
            "{\"errno\":624,\"success\":true}")
      << r.log();
  Json::Value st = Status(d);
  EXPECT_EQ(st["state"], 4);
  EXPECT_GT(st["stream_process"].asInt(), 0);

  // The tuner is on the configured channel and the plain stream runs: the
  // start step finds nothing to do.
  EXPECT_EQ(jsonx::Compact(Call(d, "broadcast_connect", {{"protocol", "http"}})), "{\"success\":true}");
  EXPECT_EQ(r.starts("cvlc").size(), 1u);

  // An unusable protocol is refused before the running stream is touched.
  EXPECT_EQ(jsonx::Compact(Call(d, "broadcast_connect", {{"protocol", "rtsp"}})),
            "{\"errno\":405,\"success\":false}");
  EXPECT_EQ(Status(d)["stream_process"], st["stream_process"]);

  // Channel -1 in the settings: connect stops the stream.
  r.streamConf("{\"channel_id\":-1}");
  EXPECT_EQ(jsonx::Compact(Call(d, "broadcast_connect", {{"protocol", "http"}})), "{\"success\":true}");
  EXPECT_EQ(Status(d)["state"], 1);
  EXPECT_EQ(jsonx::Compact(Call(d, "broadcast_stop")), "{\"errno\":624,\"success\":false}");
  EXPECT_EQ(jsonx::Compact(Call(d, "broadcast_connect", {{"protocol", "http"}})),
            "{\"errno\":624,\"success\":false}");
}

TEST(ActionsWithStandins, ScanStartEndsTheStreamThenTheRecordingThenScans) {
  TunerRoot r;
  tunertest::ShareDir share;
  const std::string folder = share.path() + "/video";
  mkdir(folder.c_str(), 0777);
  chmod(folder.c_str(), 0777);
  r.share(folder, "[\"nobody\"]");
  r.recordConf("{\"pre_recording\":10,\"post_recording\":0}");
  Json::Value list(Json::arrayValue);
  list.append(r.recordEvent(time(nullptr) + 2, 120, tunertest::kNobody, "Film"));
  r.schedule(list);
  r.root().write(r.etc("scan.conf"), "{\"select_country\":\"de\",\"select_region\":\"Berlin\"}");
  r.standins({{"SCAN_EXIT_AFTER_MS", "3000"}});
  th::Daemon d(r.root(), r.daemonEnv());
  ASSERT_TRUE(d.start());

  // The main loop starts the due recording by itself; a stream of the same
  // channel joins it on the tuner.
  ASSERT_TRUE(th::WaitFor([&] { return r.readSchedule()[0]["status"].asInt() == 3; }, 20s)) << r.log();
  EXPECT_EQ(jsonx::Compact(Call(d, "broadcast_start", {{"protocol", "http"}})), "{\"success\":true}")
      << r.log();
  ASSERT_EQ(Status(d)["state"], 6);

  EXPECT_EQ(jsonx::Compact(Call(d, "scan_start")), "{\"success\":true}") << r.log();
  Json::Value st = Status(d);
  EXPECT_EQ(st["state"], 16);
  EXPECT_GT(st["scan_process"].asInt(), 0);
  EXPECT_EQ(st["stream_process"], 0);
  EXPECT_EQ(st["record_process"], 0);

  const std::string log = r.log();
  size_t stream = log.find("[6]--http stream stopped--> ");
  size_t record = log.find("[2]--record stopped--> ");
  size_t scan = log.find("Scanning channels...");
  ASSERT_NE(stream, std::string::npos) << log;
  ASSERT_NE(record, std::string::npos) << log;
  ASSERT_NE(scan, std::string::npos) << log;
  EXPECT_LT(stream, record);
  EXPECT_LT(record, scan);

  // While it scans, the progress is reported and a second start is refused.
  EXPECT_EQ(jsonx::Get(Call(d, "scan_query"), "success"), true);
  EXPECT_EQ(jsonx::Compact(Call(d, "scan_start")), "{\"errno\":504,\"success\":false}");
  ASSERT_TRUE(th::WaitFor([&] { return Status(d)["state"].asInt() == 1; }, 15s)) << r.log();
}

}  // namespace

}  // namespace orvodtv
