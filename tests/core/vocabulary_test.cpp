// The shared numbers and channel ids: the page's words against the codes the
// programs answer with, and the one reading of "<sid>@<freq>".
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/common/channel_id.h"
#include "platform/common/vocabulary.h"

namespace orvodtv {

namespace {

// The path is relative to the macro ORVODTV_SOURCE_DIR; an unreadable file gives an empty string,
// which callers assert against.
std::string ReadSource(const std::string& rel) {
  std::ifstream in(std::string(ORVODTV_SOURCE_DIR) + "/" + rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The numeric keys of the object literal that follows `opening` in a
// JavaScript source, up to its closing brace.
std::set<int> JsNumericKeys(const std::string& js, const std::string& opening) {
  std::set<int> keys;
  // If the opening text is absent the set stays empty; the body ends at the first '}' after it, so
  // only a flat literal is read whole.
  size_t begin = js.find(opening);
  if (begin == std::string::npos) return keys;
  size_t end = js.find("}", begin + opening.size());
  const std::string body = js.substr(begin, end - begin);
  // A key counts only at the start of a line: indentation, an optional quote, an optional minus
  // and digits, then a colon; for example "\n  '-3': 'x'" gives -3, while a second key on the same
  // line is not seen.
  static const std::regex key(R"(\n\s*'?(-?\d+)'?\s*:)");
  for (std::sregex_iterator it(body.begin(), body.end(), key), last; it != last; ++it)
    keys.insert(std::stoi((*it)[1]));
  return keys;
}

TEST(Vocabulary, ThePageHasWordsForEveryCodeAndStatusItCanBeGiven) {
  const std::string js = ReadSource("web/js/sentences.js");
  ASSERT_FALSE(js.empty());

  std::set<int> page_codes, all_codes;
  // Every reply code needs a number of its own; only codes flagged page need a sentence, and every
  // sentence must belong to such a code, so the two sets are compared in both directions.
  for (const reply::Named& c : reply::kAll) {
    EXPECT_TRUE(all_codes.insert(c.value).second) << c.name << " shares its number";
    if (c.page) page_codes.insert(c.value);
  }
  const std::set<int> worded = JsNumericKeys(js, "CODE_SENTENCES = {");
  ASSERT_FALSE(worded.empty()) << "the sentence table was not found";
  for (int code : page_codes) EXPECT_TRUE(worded.count(code)) << code << " has no sentence";
  for (int code : worded) EXPECT_TRUE(page_codes.count(code)) << code << " is no reply of the programs";

  std::set<int> statuses;
  for (const event_status::Named& s : event_status::kAll) statuses.insert(s.value);
  // The statuses the page describes are the numeric keys inside recordingWords, and they must
  // equal the status list exactly.
  std::set<int> described = JsNumericKeys(js, "recordingWords(s) {");
  // The guide update's own entry is never shown as a recording.
  statuses.erase(event_status::kGuideUpdate);
  EXPECT_EQ(described, statuses);
}

TEST(ChannelIdText, ReadsOnlyWhatTheProgramsWrite) {
  struct Case {
    const char* text;
    bool ok, ok_service;
    int sid, freq;
  };
  // Parse accepts only <int>@<int>, each part decimal with at most one sign, no spaces and within
  // int range; ParseServiceOrId also accepts a bare int as a service with frequency 0.
  const Case cases[] = {
      {"1537@578000000", true, true, 1537, 578000000},
      {"0@0", true, true, 0, 0},
      {"2147483647@858000000", true, true, 2147483647, 858000000},
      {"2147483648@858000000", false, false, 0, 0},  // beyond an int
      {"1537", false, true, 1537, 0},                // a bare service: "any frequency"
      {"+1@2", true, true, 1, 2},
      {"-1@2", true, true, -1, 2},
      {"-2147483648@1", true, true, -2147483647 - 1, 1},
      {"--1@2", false, false, 0, 0},
      {"-@2", false, false, 0, 0},
      {" 1@2", false, false, 0, 0},
      {"1@2 ", false, false, 0, 0},
      {"1@", false, false, 0, 0},
      {"@5", false, false, 0, 0},
      {"1@2@3", false, false, 0, 0},
      {"0x10@2", false, false, 0, 0},
      {"", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Seeding with -7 shows that a failed parse leaves the output untouched.
    chanid::ChannelId id{-7, -7};
    EXPECT_EQ(chanid::Parse(c.text, &id), c.ok);
    if (c.ok) {
      EXPECT_EQ(id, (chanid::ChannelId{c.sid, c.freq}));
    } else {
      EXPECT_EQ(id, (chanid::ChannelId{-7, -7})) << "left untouched";
    }
    chanid::ChannelId any{-7, -7};
    EXPECT_EQ(chanid::ParseServiceOrId(c.text, &any), c.ok_service);
    if (c.ok_service) {
      EXPECT_EQ(any, (chanid::ChannelId{c.sid, c.freq}));
    }
  }
  // Make and text() produce the same form that Parse reads, and GuideFileName puts "epg." in front
  // of it.
  EXPECT_EQ(chanid::Make(1537, 578000000).text(), "1537@578000000");
  EXPECT_EQ(chanid::GuideFileName(chanid::Make(1537, 578000000)), "epg.1537@578000000");
}

}  // namespace

}  // namespace orvodtv
