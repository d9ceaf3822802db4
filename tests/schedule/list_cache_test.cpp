// The schedule list's parse cache: a reload after the file changed must give
// the document and the verdict a fresh load of the file gives, whether it
// parsed only the changed entries or the whole list.  Every case compares a
// DtvData that loaded the list before with a new one.
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "daemon/schedule/data.h"
#include "daemon/schedule/internal.h"
#include "daemon/schedule/list_cache.h"
#include "platform/common/paths.h"
#include "tests/schedule/fixture.h"

namespace orvodtv {

namespace {

std::string Entry(int k, int status = 4) {
  return R"({"command":5,"duration":1500,"event_name":"Show )" + std::to_string(k) +
         R"(","start_time":)" + std::to_string(1000000 + k * 3600) +
         R"(,"status":)" + std::to_string(status) + "}";
}

// The list as our saves write it: compact, one line feed at the end.
std::string List(const std::vector<std::string>& entries) {
  std::string text = "[";
  for (size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
  return text + "]\n";
}

std::vector<std::string> Base() {
  std::vector<std::string> entries;
  for (int k = 0; k < 12; ++k) entries.push_back(Entry(k));
  return entries;
}

class ListCache : public schedtest::ScheduleTest {
 protected:
  // Writes `text` over the list, reloads `data` and checks it against a
  // fresh load; true when `data` took the shortcut.
  bool ReloadAsFresh(DtvData& data, const std::string& text) {
    root_.write(etc("dtv_schedule.json"), text);
    const uint64_t splices = sched::ListCache::Splices();
    const bool loaded = data.loadSchedule(paths::ScheduleFile());
    DtvData fresh;
    EXPECT_EQ(loaded, fresh.loadSchedule(paths::ScheduleFile()));
    EXPECT_EQ(static_cast<const Json::Value&>(data.schedule),
              static_cast<const Json::Value&>(fresh.schedule));
    return sched::ListCache::Splices() != splices;
  }
};

TEST_F(ListCache, ChangedEntriesAreParsedAloneOrTheWholeListAgain) {
  using Entries = std::vector<std::string>;
  auto edit = [](const std::function<void(Entries&)>& change) {
    Entries e = Base();
    change(e);
    return List(e);
  };
  const std::string base = List(Base());
  struct Case {
    const char* name;
    std::string text;
    bool spliced;  // only the changed entries parsed
  };
  const Case cases[] = {
      {"status written", edit([](Entries& e) { e[5] = Entry(5, 8); }), true},
      {"entry blanked", edit([](Entries& e) { e[5] = "{}"; }), true},
      {"neighbours rewritten", edit([](Entries& e) { e[4] = Entry(4, 11); e[6] = Entry(6, 3); }), true},
      {"entry appended", edit([](Entries& e) { e.push_back(Entry(12)); }), true},
      {"entry inserted", edit([](Entries& e) { e.insert(e.begin() + 4, Entry(40)); }), true},
      {"entry split in two", edit([](Entries& e) { e[5] += "," + Entry(50); }), true},
      {"first entry removed", edit([](Entries& e) { e.erase(e.begin()); }), true},
      {"middle entry removed", edit([](Entries& e) { e.erase(e.begin() + 6); }), true},
      {"last entry removed", edit([](Entries& e) { e.pop_back(); }), true},
      {"comment in an entry", edit([](Entries& e) { e[5].insert(1, "/* c */ "); }), true},
      {"white space before a separator", edit([](Entries& e) { e[4] += " \r\n"; }), true},
      {"white space after a separator", edit([](Entries& e) { e[5].insert(0, " \n\t"); }), true},
      // Whole parses, right or wrong.
      {"comment between entries", edit([](Entries& e) { e[5].insert(0, "/* c */"); }), false},
      {"first and last changed", edit([](Entries& e) { e[0] = "{}"; e[11] = "{}"; }), false},
      {"separator lost", edit([](Entries& e) { e[4] += e[5]; e.erase(e.begin() + 5); }), false},
      {"separator doubled", edit([](Entries& e) { e[5].insert(0, ","); }), false},
      {"entry rewritten, separator doubled", edit([](Entries& e) { e[4] = Entry(4, 8) + ","; }), false},
      {"trailing separator", edit([](Entries& e) { e[11] += ","; }), false},
      {"entry becomes a number", edit([](Entries& e) { e[5] = "5"; }), false},
      {"entry becomes a list", edit([](Entries& e) { e[5] = "[]"; }), false},
      {"entry becomes null", edit([](Entries& e) { e[5] = "null"; }), false},
      {"unclosed string", edit([](Entries& e) { e[5].pop_back(); e[5] += "\"}"; }), false},
      {"line comment at the end", edit([](Entries& e) { e[11] += "//"; }), false},
      {"unclosed comment", edit([](Entries& e) { e[5] += "/*"; }), false},
      {"garbage after the list", base + "garbage", false},
      {"bracket replaced", "{" + base.substr(1), false},
      {"byte-order mark", "\xEF\xBB\xBF" + base, false},
      {"all on their own lines", edit([](Entries& e) { for (auto& x : e) x.insert(0, "\n"); }), false},
      {"empty list", "[]\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DtvData data;
    ASSERT_FALSE(ReloadAsFresh(data, base));
    EXPECT_EQ(ReloadAsFresh(data, c.text), c.spliced);
    // And back, which undoes the change the same way: the positions of the
    // entries parsed alone must fit for the next shortcut.
    const bool back = ReloadAsFresh(data, base);
    if (c.spliced) {
      EXPECT_TRUE(back);
    }
  }
}

// Positions carried over many shortcuts in a row, and entries changed at
// random, bytes changed at random (mostly breaking the file, sometimes not).
TEST_F(ListCache, RandomEditsGiveWhatAFreshLoadGives) {
  std::mt19937 rng(20240613);
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<std::string> entries;
  for (int k = 0; k < 30; ++k) entries.push_back(Entry(k));
  std::string valid = List(entries);
  DtvData data;
  ReloadAsFresh(data, valid);
  const char kBytes[] = "{}[],:\" 0123456789/*\n\\ae";
  int spliced = 0;
  const int kRounds = 1500;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::string text;
    if (round % 2 == 0) {
      // An entry-level change, as our saves make them.
      std::vector<std::string> next = entries;
      const size_t k = pick(next.size());
      switch (pick(4)) {
        case 0: next[k] = Entry(static_cast<int>(k), static_cast<int>(pick(25))); break;
        case 1: next[k] = "{}"; break;
        case 2: next.insert(next.begin() + static_cast<long>(k), Entry(100 + round)); break;
        default: if (next.size() > 1) next.erase(next.begin() + static_cast<long>(k)); break;
      }
      text = List(next);
      entries = next;
    } else {
      // A few bytes replaced, inserted or removed anywhere.
      text = valid;
      const size_t at = pick(text.size());
      switch (pick(3)) {
        case 0: text[at] = kBytes[pick(sizeof kBytes - 1)]; break;
        case 1: text.insert(at, 1, kBytes[pick(sizeof kBytes - 1)]); break;
        default: text.erase(at, 1 + pick(3)); break;
      }
    }
    spliced += ReloadAsFresh(data, text);
    if (data.scheduleLoaded) valid = text;
    if (HasFailure()) break;
  }
  // The shortcut was really taken, so the comparisons above tested it.
  EXPECT_GT(spliced, kRounds / 3);
}

}  // namespace

}  // namespace orvodtv
