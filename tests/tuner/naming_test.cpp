// Recording file names and the status maps of the recording code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "daemon/tuner/record.h"
#include "tests/support/harness.h"

namespace orvodtv {

namespace {

time_t Utc(int y, int mo, int d, int h, int mi) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return timegm(&tm);
}

class RecordNames : public ::testing::Test {
 protected:
  RecordNames() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(RecordNames, NameRules) {
  const time_t t = Utc(2012, 3, 5, 20, 15);
  struct Case {
    const char* dir;
    const char* channel;
    const char* title;
    const char* path;
  };
  const Case cases[] = {
      {"/vol1/video/tv", "Ch 5", "News: Late/Night?",
       "/vol1/video/tv/2012-03-05_2015_Ch 5_News_ Late_Night_.ts"},
      // Two slashes in a row name no sub-folder.
      {"/vol1/tv", "Ch 5", "A//B", "/vol1/tv/2012-03-05_2015_Ch 5_A__B.ts"},
      {"/vol1/tv", "Ch/5", "x", "/vol1/tv/2012-03-05_2015_Ch_5_x.ts"},
      {"/vol1/tv", "C", "a\"b[c]d;e:f<g>h*i+j=k\\l|m?n,o",
       "/vol1/tv/2012-03-05_2015_C_a_b_c_d_e_f_g_h_i_j_k_l_m_n_o.ts"},
      // The folder is cleaned like the name.
      {"/vol1/a=b [x]", "C", "t", "/vol1/a_b _x_/2012-03-05_2015_C_t.ts"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RecordFilePath(c.dir, t, c.channel, c.title), c.path) << c.title;
}

TEST_F(RecordNames, TakenNamesGetACounter) {
  th::TempRoot root;
  const std::string dir = root.path();
  const time_t t = Utc(2012, 3, 5, 20, 15);
  const std::string base = dir + "/2012-03-05_2015_Ch 5_News_";
  EXPECT_EQ(RecordFilePath(dir, t, "Ch 5", "News?"), base + ".ts");
  root.write("/2012-03-05_2015_Ch 5_News_.ts", "");
  EXPECT_EQ(RecordFilePath(dir, t, "Ch 5", "News?"), base + "(1).ts");
  root.write("/2012-03-05_2015_Ch 5_News_(1).ts", "");
  EXPECT_EQ(RecordFilePath(dir, t, "Ch 5", "News?"), base + "(2).ts");
}

TEST(RecordText, ReplaceAllAndMetadataDir) {
  struct Case {
    const char* text;
    size_t size;
    const char* find;
    const char* repl;
    const char* out;
  };
  const Case cases[] = {
      {"a:b:c", 100, ":", "_", "a_b_c"},
      {"aaa", 100, "a", "aa", "aaaaaa"},  // resumes after each replacement
      {"abcdef", 4, "x", "y", "abc"},     // cut to the buffer
      {"a\\/b", 100, "\\/", "_", "a_b"},
  };
  for (const Case& c : cases) {
    std::string s = c.text;
    ReplaceAll(s, c.size, c.find, c.repl);
    EXPECT_EQ(s, c.out) << c.text;
  }
  std::string dir;
  EXPECT_TRUE(MetadataDirFor("/vol1/tv/rec.ts", dir));
  EXPECT_EQ(dir, "/vol1/tv/@metadir/rec.ts");
  EXPECT_FALSE(MetadataDirFor("rec.ts", dir));
}

TEST(RecordStatus, PlayerExitStatusToEventStatus) {
  const int map[][2] = {{0, 11},   {1, 10}, {2, 17},   {3, 15},  {4, 21},
                        {255, 18}, {5, 99}, {130, 99}, {143, 99}};
  for (const auto& m : map) EXPECT_EQ(RecordExitStatus(m[0]), m[1]) << m[0];
}

TEST(RecordStatus, StartResultToEventStatus) {
  const int map[][2] = {{0, 3},    {663, 9},  {506, 10}, {764, 10}, {658, 13}, {659, 12},
                        {660, 12}, {661, 12}, {662, 14}, {657, 16}, {651, -1}, {652, 99},
                        {705, 99}, {656, 99}, {653, 99}, {708, 99}, {622, 99}, {701, 99}};
  for (const auto& m : map) EXPECT_EQ(RecordStartStatus(m[0]), m[1]) << m[0];
}

}  // namespace

}  // namespace orvodtv
