// Whole-file reads: every byte of a file larger than one read, and the
// failures a caller must see as such.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/common/fileio.h"
#include "tests/support/harness.h"
#include "tests/support/tmpfs.h"

namespace {

TEST(FileIo, ReadFileReturnsWholeFilesAndFailsOnNonFiles) {
  th::TempRoot root;
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i) + ",";
  root.write("/big", big);
  root.write("/empty", "");

  std::string out = "left over";
  EXPECT_TRUE(fileio::ReadFile(root.at("/big"), out));
  EXPECT_EQ(out, big);
  EXPECT_TRUE(fileio::ReadFile(root.at("/empty"), out));
  EXPECT_EQ(out, "");

  // A FIFO with no writer: read, it would hold the reader for good.
  ASSERT_EQ(mkfifo(root.at("/fifo").c_str(), 0666), 0);
  for (const char* bad : {"/missing", "/var", "/fifo"}) {  // absent; a directory; a FIFO
    SCOPED_TRACE(bad);
    out = "left over";
    EXPECT_FALSE(fileio::ReadFile(root.at(bad), out));
    EXPECT_EQ(out, "");
  }
}

// A full disk: the write fails, the old content stays whole and no
// temporary file is left behind; with room again the next write succeeds.
TEST(FileIo, WriteOnAFullDiskKeepsTheOldFile) {
  th::TempRoot root;
  th::SmallDisk disk(root.at("/disk"), 256);
  if (!disk.available()) GTEST_SKIP() << disk.reason();
  const std::string path = disk.path() + "/list.json";
  ASSERT_TRUE(fileio::WriteFileAtomic(path, "[1,2,3]\n"));
  disk.fill();
  EXPECT_FALSE(fileio::WriteFileAtomic(path, std::string(8192, 'x')));
  std::string out;
  EXPECT_TRUE(fileio::ReadFile(path, out));
  EXPECT_EQ(out, "[1,2,3]\n");
  EXPECT_EQ(fileio::RemoveStaleTemporaries(path), 0) << "a failed write leaves no temporary";
  disk.free();
  EXPECT_TRUE(fileio::WriteFileAtomic(path, "[4]\n"));
  EXPECT_TRUE(fileio::ReadFile(path, out));
  EXPECT_EQ(out, "[4]\n");
}

// What a process killed between create and rename leaves: only that file's
// own temporaries go, and never through a link or a directory.
TEST(FileIo, StaleTemporariesOfOneFileAreRemoved) {
  th::TempRoot root;
  const std::string dir = root.at("/var/packages/Vidara/etc");
  const std::string path = dir + "/dtv_schedule.json";
  root.write("/var/packages/Vidara/etc/dtv_schedule.json", "[]");
  for (const char* name : {"dtv_schedule.json.tmp.a1B2c3", "dtv_schedule.json.tmp.zzzzzz"})
    root.write(std::string("/var/packages/Vidara/etc/") + name, "[{\"half");
  const char* kept[] = {"dtv_schedule.json.tmp.short", "dtv_schedule.json.tmp.toolong1",
                        "dtv_repeat_schedule.json.tmp.a1B2c3", "xdtv_schedule.json.tmp.a1B2c3",
                        "dtv_schedule.json.tmp"};
  for (const char* name : kept) root.write(std::string("/var/packages/Vidara/etc/") + name, "x");
  root.write("/outside", "keep");
  ASSERT_EQ(symlink(root.at("/outside").c_str(), (dir + "/dtv_schedule.json.tmp.link01").c_str()), 0);
  root.mkdirs("/var/packages/Vidara/etc/dtv_schedule.json.tmp.dir001");

  EXPECT_EQ(fileio::RemoveStaleTemporaries(path), 2);
  EXPECT_FALSE(root.exists("/var/packages/Vidara/etc/dtv_schedule.json.tmp.a1B2c3"));
  EXPECT_FALSE(root.exists("/var/packages/Vidara/etc/dtv_schedule.json.tmp.zzzzzz"));
  for (const char* name : kept) EXPECT_TRUE(root.exists(std::string("/var/packages/Vidara/etc/") + name)) << name;
  EXPECT_EQ(root.read("/var/packages/Vidara/etc/dtv_schedule.json"), "[]");
  EXPECT_EQ(root.read("/outside"), "keep");
  struct stat st;
  EXPECT_EQ(lstat((dir + "/dtv_schedule.json.tmp.link01").c_str(), &st), 0);
  EXPECT_TRUE(root.exists("/var/packages/Vidara/etc/dtv_schedule.json.tmp.dir001"));
}

}  // namespace
