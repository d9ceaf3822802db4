// Broadcast text to UTF-8 and the tables' time fields, against the
// character tables and the worked example of the DVB SI standard.
#include <gtest/gtest.h>

#include <string>

#include "receiver/dvb/tables.h"
#include "receiver/dvb/text.h"

namespace {

// A byte string with its zero bytes.
#define RAW(s) std::string(s, sizeof(s) - 1)

struct TextCase {
  const char* what;
  std::string raw;
  std::string utf8;
};

TEST(DvbText, CharacterTablesAndControlCodes) {
  const TextCase cases[] = {
      {"plain ASCII in the default table", "Rai 1", "Rai 1"},
      {"default table: diacritic 0xC2 before the letter", RAW("Caf\xC2" "e"), "Caf\xC3\xA9"},
      {"0x05 selects ISO 8859-9: 0xFD is dotless i", RAW("\x05" "K\xFD" "z"), "K\xC4\xB1z"},
      {"0x01 selects ISO 8859-5: 0xB0 is Cyrillic A", RAW("\x01\xB0"), "\xD0\x90"},
      {"0x0B selects ISO 8859-15: 0xA4 is the euro sign", RAW("\x0B\xA4"), "\xE2\x82\xAC"},
      {"0x10 0x00 0x02 selects ISO 8859-2: 0xB1 is a with ogonek", RAW("\x10\x00\x02\xB1"), "\xC4\x85"},
      {"0x11 is UCS-2 big endian", RAW("\x11\x04\x1F\x00\x41"), "\xD0\x9F" "A"},
      {"0x13 is GB2312", RAW("\x13\xC4\xE3"), "\xE4\xBD\xA0"},
      // 0x14 is two-byte ISO/IEC 10646 (the Big5 repertoire), not Big5 bytes:
      // a Taiwanese service name, U+53F0 U+8996.
      {"0x14 is UCS-2 big endian", RAW("\x14\x53\xF0\x89\x96"), "\xE5\x8F\xB0\xE8\xA6\x96"},
      {"0x14's controls live at 0xE08x too", RAW("\x14\x4E\x2D\xE0\x8A\x65\x87"), "\xE4\xB8\xAD\n\xE6\x96\x87"},
      {"0x15 is UTF-8", RAW("\x15" "\xC3\xBC" "ber"), "\xC3\xBC" "ber"},
      {"emphasis on/off dropped, 0x8A breaks the line", RAW("\x86" "News\x87\x8A" "at 8"), "News\nat 8"},
      {"controls in ISO 8859 texts too", RAW("\x05" "a\x8A" "b\x86"), "a\nb"},
      {"UCS-2 control codes live at 0xE08x", RAW("\x11\x00" "a\xE0\x8A\x00" "b\xE0\x86"), "a\nb"},
      {"empty", "", ""},
      {"a selector alone", RAW("\x05"), ""},
      {"a reserved table gives nothing", RAW("\x1C" "abc"), ""},
      {"a compressed text (0x1F, encoding 0x01) gives nothing", RAW("\x1F\x01\x9C\x47"), ""},
  };
  for (const TextCase& c : cases) EXPECT_EQ(dvb::TextToUtf8(c.raw), c.utf8) << c.what;
}

TEST(DvbText, DamagedTextKeepsWhatDecodes) {
  // A lone byte outside the default table and a UCS-2 text cut in half.
  EXPECT_EQ(dvb::TextToUtf8(RAW("ab\xA4" "cd")), "abcd");
  std::string cut("\x11\x00" "A\x00", 4);
  EXPECT_EQ(dvb::TextToUtf8(cut), "A");
}

// Expectations from the conversion formula of the standard's annex on
// MJD (1993-10-13 is its worked example; 2038-01-19, the last day of
// 32-bit time, is MJD 14956 + 19 + int(137 * 365.25) + int(14 * 30.6001)
// = 65442 = 0xFFA2) and from BCD itself: a digit above 9, minutes or
// seconds of 60 and above, or a start time of day from 24:00 on is no time.
TEST(DvbTime, MjdAndBcdFields) {
  struct Start {
    uint64_t coded;
    long long utc;
    const char* what;
  };
  const Start starts[] = {
      {0xC079124500ULL, 750516300LL, "93/10/13 12:45:00"},
      {0x9E8B000000ULL, 0LL, "1970-01-01 is MJD 40587"},
      {0xFFA2031407ULL, 2147483647LL, "the last second of 32-bit time"},
      {0xFFA2031408ULL, -1, "one second later"},
      {0xFFFF000000ULL, -1, "MJD 65535, April 2038"},
      {0xFFFFFFFFFFULL, -1, "undefined start"},
      {0xC0791A0000ULL, -1, "hours not BCD"},
      {0xC079240000ULL, -1, "24:00:00"},
      {0xC079126000ULL, -1, "minute 60"},
      {0xC079125960ULL, -1, "second 60"},
      {0xC079999999ULL, -1, "99:99:99"},
      {0xC079235959ULL, 750556799LL, "23:59:59"},
  };
  for (const Start& s : starts) EXPECT_EQ(dvb::MjdBcdToUtc(s.coded), s.utc) << s.what;

  struct Duration {
    uint32_t coded;
    int seconds;
  };
  const Duration durations[] = {
      {0x014530, 6330},  {0x000000, 0},   {0x0000A0, -1},     {0x006000, -1},
      {0x000060, -1},    {0x999999, -1},  {0x995959, 359999}, {0x240000, 86400},
  };
  for (const Duration& d : durations) EXPECT_EQ(dvb::BcdDuration(d.coded), d.seconds) << std::hex << d.coded;

  // What a guide keeps: a day at most, ending within 32-bit time.
  struct Kept {
    long long start;
    int duration;
    bool kept;
  };
  const Kept kept[] = {
      {750516300, 86400, true},         {750516300, 86401, false},     {750516300, 359999, false},
      {2147483647 - 60, 60, true},      {2147483647 - 60, 61, false},  {-1, 60, false},
      {750516300, -1, false},
  };
  for (const Kept& k : kept) {
    dvb::Event e;
    e.start = k.start;
    e.duration = k.duration;
    EXPECT_EQ(dvb::EventFitsGuide(e), k.kept) << k.start << " + " << k.duration;
  }
}

}  // namespace
