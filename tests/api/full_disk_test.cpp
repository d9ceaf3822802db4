// The settings folder on a full disk: every request that changes the
// schedule or the repeat schedules answers 704 and leaves both files as they
// were, byte for byte, with no temporaries; the daemon keeps serving, and
// once there is room again the same request goes through.
#include <gtest/gtest.h>
#include <dirent.h>

#include <string>
#include <vector>

#include "tests/api/actions_http_support.h"
#include "tests/support/tmpfs.h"

namespace orvodtv {

namespace {

using namespace actions_http;

const char kEtc[] = "/var/packages/Vidara/etc/";

std::vector<std::string> Temporaries(const th::TempRoot& root) {
  std::vector<std::string> found;
  DIR* d = opendir(root.at(kEtc).c_str());
  while (dirent* e = d ? readdir(d) : nullptr)
    if (std::string(e->d_name).find(".tmp") != std::string::npos) found.push_back(e->d_name);
  if (d) closedir(d);
  return found;
}

TEST(FullDisk, ScheduleChangesAreRefusedAndTheFilesStayWhole) {
  th::TempRoot root;
  // Room for the baseline files (a week of guide is the largest, ~30 KiB).
  th::SmallDisk disk(root.at("/var/packages/Vidara/etc"), 256);
  if (!disk.available()) GTEST_SKIP() << disk.reason();
  const Baseline b(time(nullptr));
  b.write(root);
  th::Daemon d(root, {{"TZ", "UTC"}});
  ASSERT_TRUE(d.start()) << d.log();
  // Start-up may tidy the list (drop blanks); compare against what it left.
  const std::string schedule = root.read(std::string(kEtc) + "dtv_schedule.json");
  const std::string repeats = root.read(std::string(kEtc) + "dtv_repeat_schedule.json");
  ASSERT_FALSE(schedule.empty());
  ASSERT_FALSE(repeats.empty());

  const std::string add = T(b.base + 10 * 3600);
  struct Case {
    const char* action;
    std::vector<Param> params;
  } cases[] = {
      {"schedule_add", {{"service_id", kChannel}, {"start_time", add.c_str()}, {"uid", "1026"}}},
      {"schedule_delete",
       {{"start_time", nullptr}, {"channel_id", kChannel}}},  // start filled in below
      {"schedule_repeat_add",
       {{"service_id", kChannel}, {"start_time", nullptr}, {"uid", "1026"},
        {"isweekly", "false"}, {"weekdaystatus", "1,1,1,1,1,1,1"}, {"end_date", "1"}}},
      {"schedule_repeat_edit",
       {{"service_id", kChannel}, {"start_time", nullptr}, {"uid", "1026"},
        {"isweekly", "false"}, {"weekdaystatus", "1,1,1,1,1,1,1"}, {"end_date", "2031-12-31"}}},
      {"schedule_delete_passed", {}},
  };
  const std::string recording = T(b.recordingStart());
  const std::string repeatAdd = T(b.repeatAddStart());
  const std::string repeat = T(b.repeatStart());
  cases[1].params[0].second = recording.c_str();
  cases[2].params[1].second = repeatAdd.c_str();
  cases[3].params[1].second = repeat.c_str();

  disk.fill();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    Json::Value reply = Call(d, c.action, c.params);
    EXPECT_FALSE(jsonx::BoolAt(reply, "success")) << jsonx::Compact(reply);
    EXPECT_EQ(jsonx::IntAt(reply, "errno"), 704) << jsonx::Compact(reply);
    EXPECT_EQ(root.read(std::string(kEtc) + "dtv_schedule.json"), schedule);
    EXPECT_EQ(root.read(std::string(kEtc) + "dtv_repeat_schedule.json"), repeats);
    EXPECT_EQ(Temporaries(root), std::vector<std::string>{});
  }
  EXPECT_TRUE(jsonx::BoolAt(Call(d, "dtv_status"), "success"));

  disk.free();
  Json::Value reply = Call(d, cases[0].action, cases[0].params);
  EXPECT_TRUE(jsonx::BoolAt(reply, "success")) << jsonx::Compact(reply);
  EXPECT_NE(root.read(std::string(kEtc) + "dtv_schedule.json").find(add), std::string::npos);
  reply = Call(d, cases[2].action, cases[2].params);
  EXPECT_TRUE(jsonx::BoolAt(reply, "success")) << jsonx::Compact(reply);
  EXPECT_NE(root.read(std::string(kEtc) + "dtv_repeat_schedule.json").find(repeatAdd),
            std::string::npos);
  EXPECT_TRUE(d.alive());
}

}  // namespace

}  // namespace orvodtv
