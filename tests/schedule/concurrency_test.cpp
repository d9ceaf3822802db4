// Two threads changing the schedule list at the same time, as the HTTP
// thread (a request's load-change-save under ScheduleLock) and the main loop
// (guide update: blank the entry, ask for the next one) do.  Neither may
// lose the other's change.
#include <thread>
#include <vector>

#include "daemon/schedule/data.h"
#include "daemon/schedule/schedule_lock.h"
#include "platform/common/paths.h"
#include "tests/schedule/fixture.h"

namespace orvodtv {

namespace {

class Concurrency : public schedtest::ScheduleTest {};

TEST_F(Concurrency, TwoWritersLoseNoChange) {
  constexpr int kRounds = 100;
  const int64_t now = 1000000;
  ClockSet(now);
  WriteSchedule(Json::Value(Json::arrayValue));

  // Request thread: appends recordings well away from the guide-update window.
  std::thread requests([&] {
    for (int i = 0; i < kRounds; ++i) {
      ScheduleLock lock;
      ScheduleFiles files;
      files.loadSchedule(paths::ScheduleFile());
      Json::Value e(Json::objectValue);
      e["start_time"] = Json::Int64(now + 10 * 86400 + i * 100);
      e["duration"] = 60;
      e["command"] = 5;
      e["status"] = 4;
      e["service_id"] = 1;
      jsonx::Append(files.schedule, e);
      ASSERT_TRUE(files.saveSchedule());
    }
  });
  // Main loop: a new guide-update entry, then delete it, again and again.
  std::thread loop([&] {
    DtvData data;
    for (int i = 0; i < kRounds; ++i) {
      data.ensureUpdateEvent();
      ASSERT_TRUE(data.deleteEventAt(now + 86400));
    }
  });
  requests.join();
  loop.join();

  const Json::Value list = ReadSchedule();
  // Every recording, and no trace of the deleted guide updates.
  ASSERT_EQ(list.size(), 1u * kRounds);
  int blanks = 0, recordings = 0;
  std::vector<bool> seen(kRounds, false);
  for (const auto& e : list) {
    if (e.empty()) {
      ++blanks;
      continue;
    }
    ++recordings;
    const int64_t i = (e["start_time"].asInt64() - now - 10 * 86400) / 100;
    ASSERT_TRUE(i >= 0 && i < kRounds);
    EXPECT_FALSE(seen[i]);
    seen[i] = true;
  }
  EXPECT_EQ(blanks, 0);
  EXPECT_EQ(recordings, kRounds);
}

}  // namespace

}  // namespace orvodtv
