// kill -9 of the daemon while several clients add and delete recordings:
// the list on disk is always a whole list, no acknowledged change is lost,
// and the next start leaves neither deleted entries nor temporaries of the
// interrupted writes.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/actions_http_support.h"

namespace orvodtv {

namespace {

using namespace actions_http;
using namespace std::chrono_literals;

const char kEtc[] = "/var/packages/Vidara/etc/";

std::vector<std::string> Temporaries(const th::TempRoot& root) {
  std::vector<std::string> found;
  DIR* d = opendir(root.at(kEtc).c_str());
  while (dirent* e = d ? readdir(d) : nullptr)
    if (std::string(e->d_name).find(".tmp.") != std::string::npos) found.push_back(e->d_name);
  if (d) closedir(d);
  return found;
}

TEST(ScheduleStorm, KillDuringSavesLosesNothingAcknowledged) {
  th::TempRoot root;
  const Baseline b(time(nullptr));
  b.write(root);
  th::Daemon d(root, {{"TZ", "UTC"}});
  ASSERT_TRUE(d.start()) << d.log();

  // Four clients, each with its own programmes (an hour apart from base +
  // 10 h on): add one, and delete every second one it added again.
  std::mutex mu;
  // Acknowledged additions and deletions, and deletions sent: one cut off by
  // the kill may or may not have happened.
  std::set<int64_t> added, deleted, deleting;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int k = 0; !stop && k < 40; ++k) {
        const int64_t start = b.base + (10 + 4 * k + c) * 3600;
        th::HttpReply r = d.post(Body("schedule_add", {{"service_id", kChannel},
                                                       {"start_time", T(start).c_str()},
                                                       {"uid", "1026"}}));
        Json::Value v;
        if (!r.answered || !jsonx::Parse(r.body, v) || !jsonx::BoolAt(v, "success")) continue;
        {
          std::lock_guard<std::mutex> lock(mu);
          added.insert(start);
        }
        if (k % 2) continue;
        {
          std::lock_guard<std::mutex> lock(mu);
          deleting.insert(start);
        }
        r = d.post(Body("schedule_delete", {{"start_time", T(start).c_str()}, {"channel_id", kChannel}}));
        if (r.answered && jsonx::Parse(r.body, v) && jsonx::BoolAt(v, "success")) {
          std::lock_guard<std::mutex> lock(mu);
          deleted.insert(start);
        }
      }
    });
  }
  ASSERT_TRUE(th::WaitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return added.size() >= 12;
  }, 20s)) << d.log();
  const pid_t pid = th::ReadPid(root.at("/var/run/orvodtv.pid"));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(th::WaitFor([&] { return !th::ProcessAlive(pid); }));

  Json::Value list;
  ASSERT_TRUE(jsonx::Parse(root.read(std::string(kEtc) + "dtv_schedule.json"), list));
  ASSERT_TRUE(list.isArray());
  std::set<int64_t> listed;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    ASSERT_TRUE(list[i].isObject());
    if (jsonx::IntAt(list[i], "command") == 5) listed.insert(jsonx::Int64At(list[i], "start_time"));
  }
  for (int64_t t : added) {
    if (deleted.count(t)) {
      EXPECT_EQ(listed.count(t), 0u) << "deleted programme at " << t;
    } else if (!deleting.count(t)) {
      EXPECT_EQ(listed.count(t), 1u) << "programme at " << t;
    }
  }

  // What an interrupted write leaves, whether or not the kill met one, and
  // deleted entries as older versions left them.
  list.append(Json::Value(Json::objectValue));
  list.insert(0, Json::Value(Json::objectValue));
  root.write(std::string(kEtc) + "dtv_schedule.json", jsonx::Compact(list) + "\n");
  root.write(std::string(kEtc) + "dtv_schedule.json.tmp.Ab12Cd", "[{\"half");
  root.write(std::string(kEtc) + "dtv_repeat_schedule.json.tmp.Ef34Gh", "");
  th::Daemon again(root, {{"TZ", "UTC"}});
  ASSERT_TRUE(again.start()) << again.log();
  EXPECT_EQ(Temporaries(root), std::vector<std::string>{});
  const size_t before = list.size();
  ASSERT_TRUE(jsonx::Parse(root.read(std::string(kEtc) + "dtv_schedule.json"), list));
  EXPECT_GE(list.size(), before - 2);
  for (Json::ArrayIndex i = 0; i < jsonx::Size(list); ++i)
    EXPECT_FALSE(list[i].empty()) << "a deleted entry is still listed at " << i;
  EXPECT_TRUE(again.stop());
}

}  // namespace

}  // namespace orvodtv
