// Helpers of the tuner programs: VLC's identity and stops (proc) and the
// generated stream cache, against the real system programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/common/jsonx.h"
#include "receiver/virtual/proc.h"
#include "receiver/virtual/streamcache.h"
#include "tests/support/harness.h"

namespace {

// Runs argv as `as` with its standard output on a pipe and returns everything it printed, one "\n"
// after each line that Supervise hands over, with 10000 as the deadline.
std::string RunCapture(const std::vector<std::string>& argv, const vproc::Identity* as) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  vproc::SpawnOptions opt;
  opt.as = as;
  opt.stdout_fd = p[1];
  opt.env = vproc::HelperEnv(as);
  std::string err;
  pid_t pid = vproc::Spawn(argv, opt, &err);
  // The parent's copy of the write end is closed here so the read end reaches end of file once the
  // child exits.
  close(p[1]);
  EXPECT_GT(pid, 0) << err;
  std::string out;
  vproc::Supervise(pid, 10000, p[0], [&](const std::string& l) { out += l + "\n"; });
  return out;
}

TEST(Helper, RunsAsThePlayerUserWithOnlyThePortRightItNeeds) {
  ASSERT_TRUE(vproc::InitSignals());
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  vproc::Identity as;
  std::string err;
  ASSERT_TRUE(vproc::PlayerIdentity(&as, &err)) << err;  // no setting: nobody
  // With no setting, the player user is nobody, whose uid is 65534.
  EXPECT_EQ(as.uid, 65534u);
  EXPECT_EQ(RunCapture({"/usr/bin/id", "-u"}, &as), "65534\n");
  // All ambient capabilities stay clear unless bind_low_ports asks for one.
  EXPECT_EQ(RunCapture({"/bin/sh", "-c", "grep CapAmb /proc/self/status"}, &as),
            "CapAmb:\t0000000000000000\n");
  as.bind_low_ports = true;
  EXPECT_EQ(RunCapture({"/bin/sh", "-c", "grep CapAmb /proc/self/status"}, &as),
            "CapAmb:\t0000000000000400\n");  // CAP_NET_BIND_SERVICE alone

  // A configured user replaces nobody; "daemon" is uid 1 on the system.
  root.write("/etc/orvo/player.json", R"({"user":"daemon","group":"nogroup"})");
  ASSERT_TRUE(vproc::PlayerIdentity(&as, &err)) << err;
  EXPECT_EQ(as.uid, 1u);
  // Root is refused as the player user.
  root.write("/etc/orvo/player.json", R"({"user":"root"})");
  EXPECT_FALSE(vproc::PlayerIdentity(&as, &err));
  // An unknown user is refused, and the error names it.
  root.write("/etc/orvo/player.json", R"({"user":"no-such-user-here"})");
  EXPECT_FALSE(vproc::PlayerIdentity(&as, &err));
  EXPECT_NE(err.find("no-such-user-here"), std::string::npos);
}

TEST(Helper, DeadlineStopsAHelperAndOneThatIgnoresSigintIsKilled) {
  ASSERT_TRUE(vproc::InitSignals());
  vproc::SpawnOptions opt;
  opt.env = vproc::HelperEnv(nullptr);
  std::string err;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = vproc::Spawn({"/bin/sleep", "30"}, opt, &err);
  ASSERT_GT(pid, 0) << err;
  // An output fd of -1 means no output is read. At the deadline the helper gets SIGINT, and its
  // status reads as 128 plus the signal.
  vproc::Outcome o = vproc::Supervise(pid, 200, -1);
  EXPECT_EQ(o.how, vproc::End::kDeadline);
  EXPECT_EQ(o.status, 128 + SIGINT);

  pid = vproc::Spawn({"/bin/sh", "-c", "trap '' INT; sleep 30"}, opt, &err);
  ASSERT_GT(pid, 0) << err;
  // The trap makes SIGINT do nothing, so after the extra 300 the helper is killed instead.
  o = vproc::Supervise(pid, 200, -1, nullptr, 300);
  EXPECT_EQ(o.how, vproc::End::kDeadline);
  EXPECT_EQ(o.status, 128 + SIGKILL);
  // Both helpers would sleep for 30 seconds, so ending well within 5 seconds shows both deadlines
  // were enforced.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // A program that cannot be started gives a negative pid and an error that names it.
  EXPECT_LT(vproc::Spawn({"/no/such/program"}, opt, &err), 0);
  EXPECT_NE(err.find("/no/such/program"), std::string::npos);
}

TEST(StreamCache, GeneratesOnceWithTheServiceInItsTables) {
  ASSERT_TRUE(vproc::InitSignals());
  Json::Value doc;
  ASSERT_TRUE(jsonx::Parse(std::string(R"({"cache_dir": ")") + VIRTUAL_STREAM_CACHE + R"(",
      "stream": {"seconds": 2, "width": 320, "height": 180},
      "multiplexes": [{"frequency": 506000000, "services": [
        {"service_id": 23001, "title": "Cache H264"},
        {"service_id": 23002, "title": "Cache MPEG-2", "video": "mpeg2", "audio": "aac"}]}]})",
                           doc));
  vdvb::Adapter a;
  std::string err;
  ASSERT_TRUE(vdvb::ParseAdapter(doc, &a, &err)) << err;
  const vdvb::Multiplex& m = a.multiplexes[0];
  // Each case holds a reference into m.services, valid as long as `a` lives.
  struct Case {
    const vdvb::Service& s;
    const char* video;
    const char* audio;
  } cases[] = {{m.services[0], "h264", "mp2"}, {m.services[1], "mpeg2video", "aac"}};
  for (const Case& c : cases) {
    std::string path;
    ASSERT_TRUE(vdvb::EnsureStream(a, m, c.s, &path, &err)) << err;
    struct stat st1;
    ASSERT_EQ(stat(path.c_str(), &st1), 0);
    th::RunResult probe = th::Run({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                   "program=program_id:stream=codec_name,width,height",
                                   "-of", "compact", path});
    ASSERT_EQ(probe.status, 0);
    EXPECT_NE(probe.out.find("program_id=" + std::to_string(c.s.service_id)), std::string::npos)
        << probe.out;
    EXPECT_NE(probe.out.find(std::string("codec_name=") + c.video + "|width=320|height=180"),
              std::string::npos)
        << probe.out;
    EXPECT_NE(probe.out.find(std::string("codec_name=") + c.audio), std::string::npos) << probe.out;

    // Reused as it is, not generated again.
    std::string again;
    ASSERT_TRUE(vdvb::EnsureStream(a, m, c.s, &again, &err));
    struct stat st2;
    ASSERT_EQ(stat(again.c_str(), &st2), 0);
    EXPECT_EQ(again, path);
    // The same inode shows the cached file was kept, not rewritten or replaced.
    EXPECT_EQ(st1.st_ino, st2.st_ino);
  }
  // What shapes the stream names its file.
  vdvb::Service renamed = m.services[0];
  renamed.title = "Cache H264 renamed";
  // The title alone, with every other field unchanged, is enough to give a different path.
  EXPECT_NE(vdvb::CachedStreamPath(a, m, renamed), vdvb::CachedStreamPath(a, m, m.services[0]));
}

}  // namespace
