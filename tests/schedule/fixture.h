// Shared fixture of the schedule tests: a temporary root, a fixed clock and a
// fixed time zone with daylight saving (Central European rules, written out
// so that no zone database is needed), and helpers to write and read the
// schedule files.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/common/clock.h"
#include "platform/common/jsonx.h"
#include "tests/support/harness.h"

namespace orvodtv {

namespace schedtest {

constexpr char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Epoch seconds of a local wall-clock time in the current zone.
inline time_t Local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

inline Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(jsonx::Parse(text, v)) << text;
  return v;
}

class ScheduleTest : public ::testing::Test {
 protected:
  ScheduleTest() : scoped_(root_.path()) {
    setenv("TZ", kBerlin, 1);
    tzset();
  }
  ~ScheduleTest() override { ClockReset(); }

  std::string etc(const std::string& name) const { return "/var/packages/Vidara/etc/" + name; }

  void WriteSchedule(const Json::Value& list) { root_.write(etc("dtv_schedule.json"), jsonx::Compact(list)); }
  void WriteRepeats(const Json::Value& list) {
    root_.write(etc("dtv_repeat_schedule.json"), jsonx::Compact(list));
  }
  Json::Value ReadSchedule() const { return ParseJson(root_.read(etc("dtv_schedule.json"))); }
  Json::Value ReadRepeats() const { return ParseJson(root_.read(etc("dtv_repeat_schedule.json"))); }
  std::string Log() const { return root_.read("/var/log/orvodtv.log"); }

  th::TempRoot root_;
  th::ScopedRoot scoped_;
};

}  // namespace schedtest

}  // namespace orvodtv
