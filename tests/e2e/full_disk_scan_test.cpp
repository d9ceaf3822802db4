// A channel scan through the daemon's API while the settings folder, where
// the channel list lives, is a full disk: the real scanner on the virtual
// adapter finds the channels but cannot write them.  The scan must end as a
// failed one (not a failed start, not a success), the previous list must
// stay byte for byte and loaded, and the daemon must go on answering; once
// there is room the next scan succeeds.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <set>
#include <string>

#include "platform/common/jsonx.h"
#include "tests/e2e/system.h"
#include "tests/support/tmpfs.h"

namespace {

using e2e::milliseconds;

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

TEST(FullDisk, ScanThatCannotWriteItsListKeepsThePreviousOne) {
  e2e::SystemOptions opt;
  opt.h264_sid = 25501;
  opt.mpeg2_sid = 25502;
  // Ten-minute programmes keep a week of guide small enough for the disk.
  opt.programme_seconds = 600;
  e2e::System sys(opt);
  ASSERT_EQ(sys.mkroot().status, 0) << sys.mkroot().out;

  // The settings folder moves onto a disk of its own, as mkroot laid it out.
  const std::string etc = sys.root().at("/var/packages/Vidara/etc");
  const std::string saved = sys.root().at("/etc.saved");
  struct stat was;
  ASSERT_EQ(stat(etc.c_str(), &was), 0);
  ASSERT_EQ(th::Run({"/bin/cp", "-a", etc, saved}).status, 0);
  th::SmallDisk disk(etc, 4096);
  if (!disk.available()) GTEST_SKIP() << disk.reason();
  ASSERT_EQ(th::Run({"/bin/cp", "-a", saved + "/.", etc}).status, 0);
  ASSERT_EQ(chown(etc.c_str(), was.st_uid, was.st_gid), 0);
  ASSERT_EQ(chmod(etc.c_str(), was.st_mode & 07777), 0);

  // A first scan with room writes the list the failed one must keep; the
  // guide update due at start follows it.
  ASSERT_TRUE(sys.StartDaemon()) << sys.LogTail();
  Json::Value progress;
  ASSERT_TRUE(sys.Scan(&progress)) << jsonx::Compact(progress) << sys.LogTail();
  const std::string list_path = etc + "/channels.conf";
  const std::string list = sys.root().read("/var/packages/Vidara/etc/channels.conf");
  ASSERT_NE(list.find(":" + std::to_string(opt.mpeg2_sid) + "\n"), std::string::npos) << list;
  const Json::Value channels = sys.Ask("action=dtv_channels");
  ASSERT_EQ(jsonx::Size(jsonx::Get(channels, "data")), 2u) << jsonx::Compact(channels);
  ASSERT_TRUE(th::WaitFor(
      [&] {
        return sys.daemon().log().find("--Start update--> ok") != std::string::npos &&
               jsonx::IntAt(sys.Ask("action=dtv_status"), "update_process") == 0;
      },
      milliseconds(60000)))
      << sys.LogTail();

  // Full to the last byte.  The scan's start empties the guide folder, which
  // would give room back: it goes first.  The disk is filled once more after
  // the start, in case anything else went; the scanner writes its list only
  // at its end, seconds later.
  ASSERT_EQ(th::Run({"/bin/rm", "-rf", etc + "/EPG"}).status, 0);
  disk.fill();
  const std::set<std::string> before = Entries(etc);
  const Json::Value started = sys.Ask("action=scan_start");
  disk.fill();
  EXPECT_EQ(jsonx::Compact(started), "{\"success\":true}") << sys.LogTail();
  ASSERT_TRUE(th::WaitFor(
      [&] { return jsonx::IntAt(sys.Ask("action=dtv_status"), "scan_process") == 0; },
      milliseconds(60000)))
      << sys.LogTail();

  // A failed scan: the scanner's own failure, no progress of 100, and the
  // daemon idle with the previous list.
  EXPECT_NE(sys.daemon().log().find("--scan stopped-->"), std::string::npos) << sys.LogTail();
  EXPECT_NE(sys.daemon().log().find("] exited value:1"), std::string::npos) << sys.LogTail();
  const Json::Value query = sys.Ask("action=scan_query");
  EXPECT_FALSE(jsonx::BoolAt(query, "success")) << jsonx::Compact(query);
  EXPECT_EQ(jsonx::IntAt(query, "errno"), 553) << jsonx::Compact(query);
  const Json::Value status = sys.Ask("action=dtv_status");
  EXPECT_TRUE(jsonx::BoolAt(status, "success")) << jsonx::Compact(status);
  EXPECT_EQ(jsonx::IntAt(status, "state"), 1) << jsonx::Compact(status);
  EXPECT_EQ(jsonx::IntAt(status, "scan_process"), 0);
  EXPECT_TRUE(jsonx::BoolAt(status, "scan_ready")) << jsonx::Compact(status);
  EXPECT_EQ(sys.root().read("/var/packages/Vidara/etc/channels.conf"), list);
  EXPECT_EQ(sys.Ask("action=dtv_channels"), channels);
  // Nothing half-written left beside the list (the guide folder may be made
  // again, empty).
  std::set<std::string> after = Entries(etc);
  after.erase("EPG");
  EXPECT_EQ(after, before);

  // Room again: the next scan writes a list.
  disk.free();
  ASSERT_TRUE(sys.Scan(&progress)) << jsonx::Compact(progress) << sys.LogTail();
  EXPECT_EQ(jsonx::IntAt(progress, "scaned_count"), 2) << jsonx::Compact(progress);
  EXPECT_EQ(sys.root().read("/var/packages/Vidara/etc/channels.conf"), list);
}

}  // namespace
