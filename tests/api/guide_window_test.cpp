// get_guide against a large guide file, compared with a filter written here
// from the guide file's documented format: the events whose start lies in
// the asked local day, in file order, each with its start, duration, title,
// description and final-programme flag as stored, and the days left from
// the greatest start of the file.  The daemon answers from an index of the
// file after the first read; these cases check that the shortcut gives what
// the file says, also after the file was replaced, broken or removed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/api/actions.h"
#include "daemon/api/guide_index.h"
#include "tests/api/actions_fixture.h"

namespace orvodtv {

namespace {

constexpr int kSid = 9;
constexpr int kFreq = 522000000;
const char* const kChannel = "9@522000000";
const char* const kGuideFile = "/var/packages/Vidara/etc/EPG/epg.9@522000000";
constexpr int64_t kDay = 86400;

struct RefEvent {
  bool object = true;  // false: an element that is not an object
  bool hasStart = true;
  int64_t start = 0;
  int64_t duration = 0;
  std::string title;        // as a JSON string literal's content, ASCII
  std::string description;  // the same; "\u00e9" stands for U+00E9
  int final = 0;            // 0 false, 1 true, 2 absent, 3 the number 7
};

// The description's text as a reader of the format decodes it.
std::string Decoded(const std::string& literal) {
  std::string out;
  for (size_t i = 0; i < literal.size(); ++i) {
    if (literal.compare(i, 6, "\\u00e9") == 0) {
      out += "\xC3\xA9";
      i += 5;
    } else {
      out += literal[i];
    }
  }
  return out;
}

// The file text, written by hand: members in varying order, white space
// and line breaks between events, a member the reply does not carry.
std::string GuideText(const std::vector<RefEvent>& events) {
  std::string t = "{\"unique_id\": \"9@522000000\",\n \"eventdata\": [";
  for (size_t i = 0; i < events.size(); ++i) {
    const RefEvent& e = events[i];
    t += i ? ",\n  " : "\n  ";
    if (!e.object) {
      t += "\"not an event\"";
      continue;
    }
    std::vector<std::string> members;
    if (e.hasStart) members.push_back("\"start_time\":" + std::to_string(e.start));
    members.push_back("\"duration\": " + std::to_string(e.duration));
    members.push_back("\"event_name\":\"" + e.title + "\"");
    members.push_back("\"text_name\" : \"" + e.description + "\"");
    members.push_back("\"event_id\":" + std::to_string(i));
    if (e.final == 0) members.push_back("\"finalprogram\":false");
    if (e.final == 1) members.push_back("\"finalprogram\":true");
    if (e.final == 3) members.push_back("\"finalprogram\":7");
    members.push_back("\"content\":{\"nibble\":[1,2],\"x\":\"}{\"}");
    if (i % 2) std::reverse(members.begin(), members.end());
    t += "{";
    for (size_t m = 0; m < members.size(); ++m) t += (m ? "," : "") + members[m];
    t += "}";
  }
  return t + "\n]}\n";
}

// A week of programmes from two days before today: mostly 30 seconds,
// some longer, each cut to end at midnight except on one night, where a
// programme runs across it.  Then the file is shuffled a little (its order
// is the grabber's, not the clock's), and gets duplicate starts, an element
// that is not an object and an event without a start.
std::vector<RefEvent> BigGuide(int64_t firstMidnight, int salt, int64_t stretch = 1) {
  static const int64_t kDurations[] = {30, 30, 30, 30, 60, 90, 15, 45, 300, 30};
  std::vector<RefEvent> events;
  int64_t t = firstMidnight;
  const int64_t end = firstMidnight + 7 * kDay;
  for (int i = 0; t < end; ++i) {
    RefEvent e;
    e.start = t;
    e.duration = kDurations[i % 10] * stretch;
    const int64_t nextMidnight = (t / kDay + 1) * kDay;
    const bool crossingNight = nextMidnight == firstMidnight + 3 * kDay;
    if (t + e.duration > nextMidnight && !crossingNight) e.duration = nextMidnight - t;
    e.title = "P" + std::to_string(i) + (salt ? "v" + std::to_string(salt) : "");
    e.description = "About p" + std::to_string(i) + (i % 7 == 0 ? " caf\\u00e9" : "");
    e.final = i % 4;
    events.push_back(e);
    t += e.duration;
  }
  for (size_t i = 5; i + 1 < events.size(); i += 97) std::swap(events[i], events[i + 1]);
  for (size_t i = 100; i < events.size(); i += 2500) {
    RefEvent moved = events[i];
    events.erase(events.begin() + static_cast<long>(i));
    events.push_back(moved);
  }
  RefEvent twin = events[200];
  twin.title += " twin";
  events.insert(events.begin() + 400, twin);
  RefEvent lastSecond;
  lastSecond.start = firstMidnight + 4 * kDay - 1;
  lastSecond.duration = 1;
  lastSecond.title = "Last second";
  events.insert(events.begin() + 10, lastSecond);
  RefEvent junk;
  junk.object = false;
  events.insert(events.begin() + 3, junk);
  RefEvent startless;
  startless.hasStart = false;
  startless.duration = 60;
  startless.title = "No start";
  events.insert(events.begin() + 7, startless);
  return events;
}

// The reply the format describes, with no schedule and nothing streamed:
// a programme is ended when its end lies before now, else it has no status.
Json::Value Expected(const std::vector<RefEvent>& events, int64_t dayStart, int64_t now) {
  Json::Value data(Json::arrayValue);
  int64_t last = 0;
  for (const RefEvent& e : events) {
    const int64_t start = e.object && e.hasStart ? e.start : 0;
    last = std::max(last, start);
    if (start < dayStart || start >= dayStart + kDay) continue;
    Json::Value item(Json::objectValue);
    const int64_t duration = e.object ? e.duration : 0;
    item["start_time"] = Json::Int64(start);
    item["duration"] = Json::Int64(duration);
    item["title"] = e.object ? e.title : "";
    item["description"] = e.object ? Decoded(e.description) : "";
    item["finalprogram"] = !e.object || e.final == 2 ? Json::Value()
                           : e.final == 3           ? Json::Value(7)
                                                    : Json::Value(e.final == 1);
    item["status"] = start + duration < now ? 1 : 0;
    data.append(item);
  }
  const int64_t today = now / kDay * kDay;
  Json::Value reply(Json::objectValue);
  reply["data"] = data;
  reply["remain_days"] = Json::Int64((last - today) / kDay + 1);
  return reply;
}

std::string DateOf(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

class GuideWindowTest : public ActionsTest {
 protected:
  static constexpr int64_t kMidnight = kNow - 12 * 3600;

  // How long a file must stand still before its identity alone is trusted:
  // 0 takes that path at once (files here are then replaced only by rename,
  // so each version has an inode of its own); an hour keeps every file
  // fresh, known by identity and a hash of its bytes.
  static constexpr int64_t kTrustAtOnce = 0;
  static constexpr int64_t kTrustNever = 3600 * int64_t{1000000000};

  void SetUp() override {
    ActionsTest::SetUp();
    GuideIndexClear();
  }
  void TearDown() override {
    GuideIndexSetSettle(2000000000);
    GuideIndexClear();
    ActionsTest::TearDown();
  }

  void writeText(const std::string& text) { root_.write(kGuideFile, text); }

  // The reply's data and remain_days as compact text, or the errno.
  static std::string Ask(int64_t dayStart) {
    Json::Value reply;
    bool ok = getGuide(reply, kChannel, DateOf(dayStart).c_str());
    if (!ok) return "errno " + jsonx::Compact(jsonx::Get(reply, "errno"));
    return jsonx::Compact(reply);
  }

  static size_t cachedFiles() {
    size_t files = 0, bytes = 0;
    GuideIndexUsage(&files, &bytes);
    return files;
  }
};

TEST_F(GuideWindowTest, EveryDayOfALargeGuideMatchesTheFile) {
  const std::vector<RefEvent> events = BigGuide(kMidnight - 2 * kDay, 0);
  ASSERT_GT(events.size(), 9000u);
  writeText(GuideText(events));
  // Days before, across and after the guide, and the first day of the epoch
  // (where the element that is not an object and the startless event fall).
  std::vector<int64_t> days = {0};
  for (int64_t d = kMidnight - 5 * kDay; d <= kMidnight + 7 * kDay; d += kDay) days.push_back(d);
  // The first read parses the file and builds the index; the others read
  // the day from the index, the file known by its bytes, then by identity.
  const struct {
    const char* name;
    int64_t settle;
  } rounds[] = {{"first read", kTrustNever}, {"fresh file", kTrustNever},
                {"settled file", kTrustAtOnce}};
  for (const auto& round : rounds) {
    GuideIndexSetSettle(round.settle);
    for (int64_t day : days) {
      SCOPED_TRACE(DateOf(day) + " " + round.name);
      EXPECT_EQ(Ask(day), jsonx::Compact(Expected(events, day, kNow)));
    }
    EXPECT_EQ(cachedFiles(), 1u);
  }
}

TEST_F(GuideWindowTest, ReplacedBrokenAndRemovedFilesAreSeenAtOnce) {
  // A week of longer programmes: the ten versions are parsed whole each.
  const std::vector<RefEvent> first = BigGuide(kMidnight - 2 * kDay, 0, 20);
  const std::vector<RefEvent> second = BigGuide(kMidnight - kDay, 2, 20);
  const std::string firstText = GuideText(first);
  const std::string noEvents = jsonx::Compact(Expected({}, kMidnight, kNow));
  const size_t midEvent = firstText.find("\"event_name\"", firstText.size() / 2);
  const size_t afterEvent = firstText.find("},\n", firstText.size() / 2) + 2;
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the reply for today
  } cases[] = {
      {"another week", GuideText(second), jsonx::Compact(Expected(second, kMidnight, kNow))},
      {"empty file", "", "errno 604"},
      {"cut inside an event", firstText.substr(0, midEvent), "errno 604"},
      {"cut after an event", firstText.substr(0, afterEvent), "errno 604"},
      {"without its last brace", firstText.substr(0, firstText.rfind('}')), "errno 604"},
      {"not JSON", "<html>guide</html>", "errno 604"},
      {"an empty object", "{}", noEvents},
      {"an array", "[{\"start_time\":1710417600}]", noEvents},
      {"eventdata an object", "{\"eventdata\":{\"start_time\":1710417600}}", noEvents},
      {"eventdata a text", "{\"eventdata\":\"none\"}", noEvents},
  };
  const std::string firstToday = jsonx::Compact(Expected(first, kMidnight, kNow));
  GuideIndexSetSettle(kTrustAtOnce);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(firstText);
    ASSERT_EQ(Ask(kMidnight), firstToday);
    ASSERT_EQ(Ask(kMidnight), firstToday);  // now from the index
    writeText(c.text);
    EXPECT_EQ(Ask(kMidnight), c.want);
    EXPECT_EQ(Ask(kMidnight), c.want);  // and the same once that version is known
  }
  writeText(firstText);
  ASSERT_EQ(Ask(kMidnight), firstToday);
  ASSERT_EQ(unlink(root_.at(kGuideFile).c_str()), 0);
  EXPECT_EQ(Ask(kMidnight), "errno 604");
  EXPECT_EQ(cachedFiles(), 0u);
}

// A file changed in place keeps its inode, and within one tick of the file
// times its size and times too: until it has stood still for a while its
// bytes are compared, so the change shows at once.  Here a programme of
// tomorrow moves to this morning, and the file keeps its size.
TEST_F(GuideWindowTest, AFreshFileRewrittenInPlaceIsSeen) {
  GuideIndexSetSettle(kTrustNever);
  std::vector<RefEvent> events = BigGuide(kMidnight - 2 * kDay, 0);
  writeText(GuideText(events));
  ASSERT_EQ(Ask(kMidnight), jsonx::Compact(Expected(events, kMidnight, kNow)));
  const std::string before = GuideText(events);
  auto moved = std::find_if(events.begin(), events.end(), [](const RefEvent& e) {
    return e.object && e.start >= kMidnight + kDay && e.start < kMidnight + 2 * kDay;
  });
  ASSERT_NE(moved, events.end());
  moved->start = kMidnight + 3600 + 7;
  ASSERT_EQ(GuideText(events).size(), before.size());
  {
    std::ofstream f(root_.at(kGuideFile), std::ios::binary | std::ios::trunc);
    f << GuideText(events);
  }
  EXPECT_EQ(Ask(kMidnight), jsonx::Compact(Expected(events, kMidnight, kNow)));
}

}  // namespace

}  // namespace orvodtv
