// Whole-file reads: every byte of a file larger than one read, and the
// failures a caller must see as such.
#include <gtest/gtest.h>

#include <string>

#include "platform/common/fileio.h"
#include "tests/support/harness.h"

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

  for (const char* bad : {"/missing", "/var"}) {  // absent; a directory
    SCOPED_TRACE(bad);
    out = "left over";
    EXPECT_FALSE(fileio::ReadFile(root.at(bad), out));
    EXPECT_EQ(out, "");
  }
}

}  // namespace
