// The main loop's planning of its wait and its reading of command codes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>

#include "daemon/main/main_loop.h"
#include "tests/support/harness.h"

namespace orvodtv {

namespace {

// PlanWait returns the seconds to sleep, or -1 to sleep with no time-out, and logs one line saying
// why.
TEST(PlanWait, ChoosesTheWaitAndNeverSpins) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  // A fixed now keeps every expected wait exact.
  const int64_t now = 1700000000;
  struct Case {
    const char* what;
    bool recording, has_event;
    int64_t start, repeat;
    int pre;
    int64_t wait;
    const char* line;
  };
  // Traced rows: an event at now+100 with a 10 s lead waits 100-10 = 90; a repeat at now+40 comes
  // first and gives 40-10 = 30; a repeat at now+3 would give -7 and an event exactly at the lead
  // would give 0, and both rows expect 1, so the wait is never zero or negative; an event inside
  // the lead or overdue waits a fixed 5.
  const Case cases[] = {
      {"nothing scheduled", false, false, 0, 0, 10, -1, "daemon sleep: forever, because on recording or no event"},
      {"recording runs", true, true, now + 100, 0, 10, -1, "daemon sleep: forever, because on recording or no event"},
      {"event overdue", false, true, now - 50, 0, 10, 5, "daemon sleep: 5 sec, then active the event"},
      {"event inside the lead", false, true, now + 9, 0, 10, 5, "daemon sleep: 5 sec, then active the event"},
      {"event exactly at the lead", false, true, now + 10, 0, 10, 1, "daemon sleep: 1 sec, then active some event"},
      {"event ahead", false, true, now + 100, 0, 10, 90, "daemon sleep: 90 sec, then active some event"},
      {"repeat before the event", false, true, now + 100, now + 40, 10, 30, "daemon sleep: 30 sec, then active repeat schedule"},
      {"repeat after the event", false, true, now + 100, now + 400, 10, 90, "daemon sleep: 90 sec, then active some event"},
      {"lead longer than the time to the repeat", false, true, now + 100, now + 3, 10, 1, "daemon sleep: 1 sec, then active repeat schedule"},
      {"no repeat (negative)", false, true, now + 100, -1, 0, 100, "daemon sleep: 100 sec, then active some event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the log before each case means the find below can only match a line this call
    // wrote.
    unlink(root.at("/var/log/orvodtv.log").c_str());
    EXPECT_EQ(PlanWait(c.recording, c.has_event, c.start, c.repeat, now, c.pre), c.wait);
    EXPECT_NE(root.read("/var/log/orvodtv.log").find(c.line), std::string::npos)
        << root.read("/var/log/orvodtv.log");
  }
}

// Expected rules: leading spaces are skipped, digits are read up to the first non-digit, text
// without digits gives 0, and out-of-range values clamp to INT_MAX or INT_MIN instead of wrapping.
TEST(CommandCode, DecimalTextOrZero) {
  struct Case {
    const char* text;
    int code;
  };
  const Case cases[] = {
      {"7", 7},           {"10", 10},   {"-3", -3},     {"abc", 0},
      {"", 0},            {"8xyz", 8},  {" 9", 9},      {"99999999999999999999", INT_MAX},
      {"-99999999999999999999", INT_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCommandCode(c.text), c.code);
  }
}

}  // namespace

}  // namespace orvodtv
