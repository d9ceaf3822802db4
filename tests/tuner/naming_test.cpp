// Recording file names and the status maps of the recording code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// Whether `s` is well-formed UTF-8, asked of the C library's converter
// rather than of our own reading of the encoding.
bool ValidUtf8(const std::string& s) {
  iconv_t cd = iconv_open("UTF-8", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string in = s;
  std::string out(s.size() * 4 + 16, '\0');
  char* ip = &in[0];
  char* op = &out[0];
  size_t il = in.size(), ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  return r != static_cast<size_t>(-1) && il == 0;
}

std::string Repeat(const std::string& unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Titles longer than a name may be: the kernel, not our arithmetic, says
// whether the name fits (the file is created), a second recording of the
// same title gets its counter within the limit, and the cut never splits
// a character.
TEST_F(RecordNames, LongTitlesGiveNamesTheFileSystemTakes) {
  const time_t t = Utc(2012, 3, 5, 20, 15);
  const std::string head = "2012-03-05_2015_Ch 5_";
  struct Case {
    const char* what;
    std::string title;
  };
  const Case cases[] = {
      {"250 ASCII bytes", Repeat("a", 250)},
      {"250 Cyrillic letters, 500 bytes", Repeat("\xd0\x96", 250)},
      {"three-byte characters cut mid-way", "x" + Repeat("\xe2\x82\xac", 200)},
      {"four-byte characters", Repeat("\xf0\x9f\x93\xba", 100)},
      {"short enough as it is", Repeat("b", 200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    th::TempRoot root;
    const std::string dir = root.path();
    std::string first = RecordFilePath(dir, t, "Ch 5", c.title);
    ASSERT_EQ(first.compare(0, dir.size() + 1, dir + "/"), 0) << first;
    std::string name = first.substr(dir.size() + 1);
    ASSERT_GE(name.size(), head.size() + 3);
    EXPECT_EQ(name.substr(name.size() - 3), ".ts");
    std::string kept = name.substr(head.size(), name.size() - head.size() - 3);
    EXPECT_EQ(c.title.compare(0, kept.size(), kept), 0) << "a prefix of the title: " << name;
    EXPECT_TRUE(ValidUtf8(name)) << name;
    if (head.size() + c.title.size() + 3 <= 255) {
      EXPECT_EQ(kept, c.title);
    } else {
      EXPECT_GE(kept.size(), 200u) << "cut, not emptied";
    }
    for (int n = 0; n < 3; ++n) {
      std::string path = RecordFilePath(dir, t, "Ch 5", c.title);
      if (n == 0) {
        EXPECT_EQ(path, first);
      } else {
        EXPECT_EQ(path, dir + "/" + head + kept + "(" + std::to_string(n) + ").ts");
      }
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0) << path.size() << " bytes: " << strerror(errno);
      close(fd);
    }
  }
}

// Control characters of a broadcast title become spaces: C0 (the EIT's
// line break 0x8A decodes to "\n"), DEL, C1 and the Unicode line and
// paragraph separators; printable neighbours such as U+00A0 and U+2027
// stay.
TEST_F(RecordNames, ControlCharactersBecomeSpaces) {
  const time_t t = Utc(2012, 3, 5, 20, 15);
  struct Case {
    const char* title;
    const char* name;
  };
  const Case cases[] = {
      {"News\nLate", "News Late"},
      {"A\r\nB\tC", "A  B C"},
      {"x\x01y\x1fz\x7f", "x y z "},
      {"C1\xc2\x85NEL\xc2\x8aVTS\xc2\x9f", "C1 NEL VTS "},
      {"L\xe2\x80\xa8P\xe2\x80\xa9" "E", "L P E"},
      {"nbsp\xc2\xa0hy\xe2\x80\xa7pt", "nbsp\xc2\xa0hy\xe2\x80\xa7pt"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RecordFilePath("/vol1/tv", t, "C", c.title),
              std::string("/vol1/tv/2012-03-05_2015_C_") + c.name + ".ts")
        << c.title;
}

// Bidirectional format characters of a channel or title would make a file
// manager show the rest of the name backwards: each is dropped, whichever
// of the two it comes in.  The byte sequences are the UTF-8 forms of the
// code points as the Unicode standard lists them; the format characters
// that are not about direction (the zero-width joiner U+200D, the invisible
// plus U+2064, the deprecated U+206A) and the letters and punctuation
// around them stay.
TEST_F(RecordNames, BidiFormatCharactersAreDropped) {
  const time_t t = Utc(2012, 3, 5, 20, 15);
  struct Case {
    const char* channel;
    const char* title;
    const char* name;
  };
  const Case cases[] = {
      // RIGHT-TO-LEFT OVERRIDE U+202E ... POP DIRECTIONAL FORMATTING U+202C.
      {"\xe2\x80\xaeTV evil\xe2\x80\xac", "News", "TV evil_News"},
      // An override left open to turn round the counter and ".ts".
      {"C", "Film\xe2\x80\xaemp4.exe", "C_Filmmp4.exe"},
      // LRE U+202A, RLE U+202B, LRO U+202D.
      {"C", "a\xe2\x80\xaa" "b\xe2\x80\xab" "c\xe2\x80\xad" "d", "C_abcd"},
      // The isolates LRI U+2066, RLI U+2067, FSI U+2068, PDI U+2069.
      {"C", "\xe2\x81\xa6" "1\xe2\x81\xa7" "2\xe2\x81\xa8" "3\xe2\x81\xa9", "C_123"},
      // LEFT-TO-RIGHT MARK U+200E, RIGHT-TO-LEFT MARK U+200F, ARABIC LETTER
      // MARK U+061C, amid Hebrew and Arabic letters.
      {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\xe2\x80\x8f", "x\xe2\x80\x8ey\xd8\x9c\xd8\xb9",
       "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d_xy\xd8\xb9"},
      // Next to them in the tables and not about direction: kept.
      {"C", "a\xe2\x80\x8d" "b\xe2\x81\xa4" "c\xe2\x81\xaa" "d\xd8\x9b" "e\xe2\x80\xaf" "f",
       "C_a\xe2\x80\x8d" "b\xe2\x81\xa4" "c\xe2\x81\xaa" "d\xd8\x9b" "e\xe2\x80\xaf" "f"},
      // Beside a control character, which still becomes a space.
      {"C", "A\xe2\x80\xae\nB", "C_A B"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RecordFilePath("/vol1/tv", t, c.channel, c.title),
              std::string("/vol1/tv/2012-03-05_2015_") + c.name + ".ts")
        << c.channel << " / " << c.title;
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
