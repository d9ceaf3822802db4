// The log file's trimming and the dongle probe's classification.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon/core/log.h"
#include "platform/common/paths.h"
#include "tests/support/harness.h"
#include "tests/support/tmpfs.h"

namespace orvodtv {

namespace {

std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

int CountLines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

TEST(TrimLog, CutsAtTheLimitToTheNewestHalf) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  const std::string path = root.at("/var/log/orvodtv.log");

  root.write("/var/log/orvodtv.log", Lines(1, 998));
  EXPECT_EQ(TrimLog(path, 1000), -1);
  EXPECT_EQ(root.read("/var/log/orvodtv.log"), Lines(1, 998));

  root.write("/var/log/orvodtv.log", Lines(1, 999));
  EXPECT_EQ(TrimLog(path, 1000), 0);
  EXPECT_EQ(root.read("/var/log/orvodtv.log"), Lines(500, 999));
  EXPECT_FALSE(root.exists("/var/log/orvodtv.log.tmp"));

  // A last line without its line feed is kept and gets one.
  root.write("/var/log/orvodtv.log", Lines(1, 1499) + "tail");
  EXPECT_EQ(TrimLog(path, 1000), 0);
  EXPECT_EQ(root.read("/var/log/orvodtv.log"), Lines(1001, 1499) + "tail\n");

  EXPECT_EQ(TrimLog(root.at("/var/log/missing.log"), 1000), -1);
}

// The trimmed copy needs room of its own: on a full disk the trim fails and
// the log stays whole, with no half copy left beside it.
TEST(TrimLog, FullDiskKeepsTheWholeLog) {
  th::TempRoot root;
  th::SmallDisk disk(root.at("/var/log"), 64);
  if (!disk.available()) GTEST_SKIP() << disk.reason();
  const std::string path = root.at("/var/log/orvodtv.log");
  const std::string log = Lines(1, 1500);
  root.write("/var/log/orvodtv.log", log);
  disk.fill();
  EXPECT_EQ(TrimLog(path, 1000), -1);
  EXPECT_EQ(root.read("/var/log/orvodtv.log"), log);
  EXPECT_FALSE(root.exists("/var/log/orvodtv.log.tmp"));
  disk.free();
  EXPECT_EQ(TrimLog(path, 1000), 0);
  EXPECT_EQ(root.read("/var/log/orvodtv.log"), Lines(1001, 1500));
}

// The daemon runs with an open umask; a trim must not turn the log into a
// file any local user may rewrite.
TEST(TrimLog, KeepsTheLogsPermissionsUnderAnOpenUmask) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  const std::string path = root.at("/var/log/orvodtv.log");
  const mode_t old_mask = umask(0);
  for (mode_t mode : {mode_t(0640), mode_t(0644), mode_t(0600)}) {
    root.write("/var/log/orvodtv.log", Lines(1, 1200));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(TrimLog(path, 1000), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
  }
  // A log the daemon starts itself is not writable by others either.
  unlink(path.c_str());
  LogLine("test", 1, "first line");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u) << std::oct << (st.st_mode & 07777);
  umask(old_mask);
}

TEST(TrimLog, LongLinesStillEndUpCutToTheNewestHalfWithoutSplitting) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  const std::string path = root.at("/var/log/orvodtv.log");
  std::string content;
  for (int i = 0; i < 1200; ++i)
    content += std::to_string(i) + ":" + std::string(i % 7 == 0 ? 1500 : 40, 'x') + "\n";
  root.write("/var/log/orvodtv.log", content);

  EXPECT_EQ(TrimLog(path, 1000), 0);
  std::string after = root.read("/var/log/orvodtv.log");
  ASSERT_FALSE(after.empty());
  EXPECT_LE(CountLines(after), 500);
  EXPECT_GT(CountLines(after), 200);
  // What stays is the newest part of the file, line for line.
  EXPECT_EQ(content.substr(content.size() - after.size()), after);
  EXPECT_EQ(content[content.size() - after.size() - 1], '\n');
}

TEST(ProbeDongle, ClassifiesTheDeviceNode) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  const std::string node = "/dev/dvb/adapter0/frontend0";

  // No node at all: the usual case without a tuner.
  EXPECT_EQ(ProbeDongle(0, 0), DONGLE_NOT_FOUND);
  std::string log = root.read("/var/log/orvodtv.log");
  EXPECT_NE(log.find("failed opening '" + root.at(node) + "'(device not found)"), std::string::npos)
      << log;

  // Anything that opens for reading and writing counts as ready.
  root.mkdirs("/dev/dvb/adapter0");
  ASSERT_EQ(mkfifo(root.at(node).c_str(), 0600), 0);
  EXPECT_EQ(ProbeDongle(0, 0), DONGLE_READY);
  unlink(root.at(node).c_str());
  root.write(node, "");
  EXPECT_EQ(ProbeDongle(0, 0), DONGLE_READY);
  unlink(root.at(node).c_str());

  // Another error is returned as its number, with its own line.
  root.mkdirs(node);
  EXPECT_EQ(ProbeDongle(0, 0), EISDIR);
  log = root.read("/var/log/orvodtv.log");
  EXPECT_NE(log.find("'(" + std::to_string(EISDIR) + ")"), std::string::npos) << log;
}

TEST(ProbeDongle, BusyDevice) {
  GTEST_SKIP() << "EBUSY needs a real DVB frontend held by another program; no such device here";
}

}  // namespace

}  // namespace orvodtv
