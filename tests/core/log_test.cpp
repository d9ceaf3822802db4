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

// Text from outside quoted in a message (here a broadcaster's title) can
// neither start a line of its own nor reach the terminal of whoever reads
// the log as a control sequence; the rest of it, UTF-8 included, is kept.
TEST(LogLine, ControlCharactersInAMessageStayOnItsLine) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  struct Case {
    const char* what;
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"a forged line", "News\n12/17/26 12:00:00 [daemon:1]: fake",
       "News\\x0a12/17/26 12:00:00 [daemon:1]: fake"},
      {"carriage return, tab, DEL", "a\rb\tc\x7f" "d", "a\\x0db\\x09c\\x7fd"},
      {"a terminal escape", "\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07"},
      {"C1 codes as UTF-8 (the EIT line break, CSI)", "x\xc2\x8ay\xc2\x9bz", "x\\x8ay\\x9bz"},
      {"letters past ASCII kept", "\xd0\x96 \xc2\xa0 \xe2\x80\xae", "\xd0\x96 \xc2\xa0 \xe2\x80\xae"},
  };
  for (const Case& c : cases) {
    root.write("/var/log/orvodtv.log", "");
    LogLine("unit", 7, "title %s.", c.text.c_str());
    const std::string got = root.read("/var/log/orvodtv.log");
    EXPECT_EQ(CountLines(got), 1) << c.what << ": " << got;
    const std::string tail = "[unit:7]: title " + c.written + ".\n";
    ASSERT_GE(got.size(), tail.size()) << c.what;
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << c.what;
  }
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
