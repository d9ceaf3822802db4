// The schedule inside the running daemon: with channels, stream settings and
// an empty schedule list in its root, the daemon plans its own guide update a
// day ahead, sleeps until shortly before it, and reports itself ready.
#include <gtest/gtest.h>

#include <regex>

#include "platform/common/jsonx.h"
#include "tests/support/harness.h"

namespace orvodtv {

namespace {

TEST(ScheduleDaemon, EmptyListSleepsUntilTheGuideUpdate) {
  th::TempRoot root;
  root.write("/var/packages/Vidara/etc/channels.conf", "News 24:506000000:x:101\n");
  root.write("/var/packages/Vidara/etc/stream.conf", R"({"channel_id":101})");
  root.write("/var/packages/Vidara/etc/scan.conf", "{}");
  root.write("/var/packages/Vidara/etc/dtv_schedule.json", "[]");
  th::Daemon daemon(root);
  ASSERT_TRUE(daemon.start());

  const std::regex sleep("daemon sleep: (\\d+) sec, then active some event");
  std::smatch m;
  std::string log;
  ASSERT_TRUE(th::WaitFor([&] {
    log = daemon.log();
    return std::regex_search(log, m, sleep);
  })) << log;
  // One day ahead, less the default lead of 10 seconds (and a second that
  // may tick between planning and sleeping).
  const long seconds = std::stol(m[1]);
  EXPECT_GE(seconds, 86388);
  EXPECT_LE(seconds, 86390);

  Json::Value list;
  ASSERT_TRUE(jsonx::Parse(root.read("/var/packages/Vidara/etc/dtv_schedule.json"), list));
  ASSERT_EQ(jsonx::Size(list), 1u);
  EXPECT_EQ(jsonx::IntAt(list[0], "command"), 6);
  EXPECT_EQ(jsonx::IntAt(list[0], "status"), 5);

  Json::Value status;
  ASSERT_TRUE(jsonx::Parse(daemon.post("action=dtv_status").body, status));
  EXPECT_TRUE(jsonx::BoolAt(status, "success"));
  EXPECT_TRUE(jsonx::BoolAt(status, "scan_ready"));
  EXPECT_TRUE(jsonx::BoolAt(status, "stream_ready"));
  EXPECT_TRUE(jsonx::BoolAt(status, "record_ready"));
  EXPECT_FALSE(jsonx::BoolAt(status, "dongle_ready"));  // no tuner in the sandbox
  EXPECT_EQ(jsonx::IntAt(status, "state"), 1);
  EXPECT_TRUE(daemon.stop());
}

}  // namespace

}  // namespace orvodtv
