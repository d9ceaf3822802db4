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

TEST(DvbTime, MjdAndBcdFields) {
  // The standard's worked example: 93/10/13 12:45:00 is 0xC079124500.
  EXPECT_EQ(dvb::MjdBcdToUtc(0xC079124500ULL), 750516300LL);
  // 1970-01-01 00:00:00 is MJD 40587.
  EXPECT_EQ(dvb::MjdBcdToUtc(0x9E8B000000ULL), 0LL);
  EXPECT_EQ(dvb::MjdBcdToUtc(0xFFFFFFFFFFULL), -1) << "undefined start";
  EXPECT_EQ(dvb::MjdBcdToUtc(0xC0791A0000ULL), -1) << "hours not BCD";
  EXPECT_EQ(dvb::BcdDuration(0x014530), 6330);
  EXPECT_EQ(dvb::BcdDuration(0x000000), 0);
  EXPECT_EQ(dvb::BcdDuration(0x0000A0), -1);
}

}  // namespace
