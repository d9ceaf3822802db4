// The main loop as a whole: commands reach the state machine, and a due
// schedule entry is fired about five seconds later.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/support/harness.h"

namespace orvodtv {

namespace {

const char kSocket[] = "/var/packages/Vidara/etc/dtv_socket_daemon";

bool LogHas(const th::TempRoot& root, const std::string& text) {
  return root.read("/var/log/orvodtv.log").find(text) != std::string::npos;
}

TEST(MainLoop, CommandsReachTheStateMachineAsSent) {
  th::TempRoot root;
  th::Daemon d(root);
  ASSERT_TRUE(d.start());
  EXPECT_EQ(d.command(7), 0);  // record stop with nothing recording: 0
  EXPECT_TRUE(LogHas(root, "Trasition recevied 7"));
  EXPECT_EQ(th::SendCommandRaw(root.at(kSocket), "letters"), 0);
  EXPECT_TRUE(LogHas(root, "Trasition recevied 0"));
  EXPECT_TRUE(d.alive());
}

TEST(MainLoop, DueEventFiresAfterFiveSeconds) {
  th::TempRoot root;
  const long now = static_cast<long>(time(nullptr));
  root.write("/var/packages/Vidara/etc/record.conf", "{\"pre_recording\":10}");
  // A guide-update entry inside the lead already: due, so fired at the next
  // time-out, not at once.
  root.write("/var/packages/Vidara/etc/dtv_schedule.json",
             "[{\"start_time\":" + std::to_string(now + 3) +
                 ",\"duration\":600,\"status\":5,\"command\":6,\"service_id\":0}]");
  th::Daemon d(root);
  ASSERT_TRUE(d.start());
  EXPECT_TRUE(th::WaitFor([&] { return LogHas(root, "daemon sleep: 5 sec, then active the event"); }));
  EXPECT_TRUE(th::WaitFor([&] { return LogHas(root, "It's time to send event command (6)"); },
                          std::chrono::seconds(15)));
  EXPECT_TRUE(th::WaitFor([&] { return LogHas(root, "Trasition recevied 6"); }));
  EXPECT_TRUE(d.alive());
}

}  // namespace

}  // namespace orvodtv
