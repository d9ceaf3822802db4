// repeat: repeat schedules (dtv_repeat_schedule.json).  A repeat schedule is
// never expanded in advance: expandRepeats turns one occurrence at a time
// into an ordinary schedule entry, at most five minutes before it starts, and
// nextRepeatTime tells the main loop when to wake up for the next one.
//
// Occurrences are counted from the base time (the last created occurrence,
// else the first start) in steps of exactly 86400 seconds, over at most 15
// days; across a daylight-saving change their local clock time moves by the
// hour.  Weekdays are walked from the base time's local weekday.
#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>

#include "daemon/core/log.h"
#include "daemon/schedule/data.h"
#include "daemon/schedule/internal.h"
#include "daemon/schedule/schedule_lock.h"
#include "platform/common/clock.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace orvodtv {

#define LOG_UNIT "schedule"

namespace {

constexpr int64_t kLead = 300;     // an occurrence is created this early
constexpr int kMaxDays = 15;

// One decimal number as scanf's %d reads it: blanks, an optional sign and at
// least one digit.  Moves `p` past it; false when there are no digits.  The
// value is pinned to the int range instead of overflowing.
bool ScanInt(const char*& p, int& out) {
  const char* s = p;
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  long long v = 0;
  for (; std::isdigit(static_cast<unsigned char>(*s)); ++s)
    if (v <= INT_MAX) v = v * 10 + (*s - '0');
  if (negative) v = -v;
  out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
  p = s;
  return true;
}

// Leading number of a flag piece; a piece without digits reads as 0.
int FlagValue(const std::string& piece) {
  const char* p = piece.c_str();
  int v = 0;
  return ScanInt(p, v) ? v : 0;
}

// "year-month-day" as "%d-%d-%d" reads it; false unless all three are there.
bool ParseEndDate(const std::string& text, int& year, int& month, int& day) {
  const char* p = text.c_str();
  return ScanInt(p, year) && *p++ == '-' && ScanInt(p, month) && *p++ == '-' &&
         ScanInt(p, day);
}

// Whether month and day can be a day of the calendar (any year).  mktime
// would normalise any numbers, and a month near INT_MIN overflows on the way.
bool PlausibleMonthDay(int month, int day) {
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month >= 1 && month <= 12 && day >= 1 && day <= kDays[month - 1];
}

}  // namespace

int repeatDays(bool isWeekly, const std::string& weekdayText, const std::string& endDate,
               int flags[7]) {
  // The flag text is read as the C string it is, cut to 127 characters, and
  // split at commas the way the comma lists are (empty pieces are skipped).
  std::string text = isWeekly ? std::string(weekdayText.c_str()) : "1,1,1,1,1,1,1";
  if (text.size() > 127) text.resize(127);
  for (int i = 0; i < 7; ++i) flags[i] = 0;
  int n = 0;
  size_t pos = 0;
  while (n < 7 && pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    if (comma > pos) flags[n++] = FlagValue(text.substr(pos, comma - pos));
    pos = comma + 1;
  }

  if (endDate == "1") return kMaxDays;
  int year = 0, month = 0, day = 0;
  if (!ParseEndDate(endDate, year, month, day) || year == 0 || !PlausibleMonthDay(month, day))
    return 0;
  if (static_cast<long long>(year) - 1900 < INT_MIN) return 0;

  // The end of the end date, 23:59:59 local time, converted with the
  // daylight-saving state of the current moment.
  const time_t now = ClockNow();
  struct tm tm;
  if (!localtime_r(&now, &tm)) return 0;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  const time_t end = mktime(&tm);
  const int64_t r = sched::AddSat(static_cast<int64_t>(end), -static_cast<int64_t>(now));
  if (r <= 9) return 0;
  if (r > kMaxDays * sched::kDay - 1) return kMaxDays;  // one second short of 15 days
  return static_cast<int>(r / sched::kDay + 1);
}

bool repeatEndDateValid(const std::string& endDate) {
  if (endDate == "1") return true;
  int year = 0, month = 0, day = 0;
  if (!ParseEndDate(endDate, year, month, day) || year < 1900 || year > 9999 ||
      !PlausibleMonthDay(month, day))
    return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

namespace sched {

RepeatPlan PlanOf(const Json::Value& r) {
  RepeatPlan p;
  p.days = repeatDays(jsonx::BoolAt(r, "isweekly"), jsonx::StrAt(r, "weekdaystatus"),
                      jsonx::StrAt(r, "end_date"), p.flags);
  const int64_t last = jsonx::Int64At(r, "lastcreatetime");
  p.base = last > 0 ? last : StartOf(r);
  const time_t base = static_cast<time_t>(p.base);
  struct tm tm;
  if (localtime_r(&base, &tm))
    p.weekday = tm.tm_wday;
  else
    p.days = 0;
  return p;
}

bool IsValidRepeat(const Json::Value& r) {
  return jsonx::IsInt64(jsonx::Get(r, "start_time")) && jsonx::IsInt64(jsonx::Get(r, "duration")) &&
         jsonx::Get(r, "isweekly").isBool() && jsonx::Get(r, "weekdaystatus").isString() &&
         jsonx::Get(r, "end_date").isString();
}

}  // namespace sched

namespace {

enum class Made { kAppended, kAlreadyListed, kNotSaved };

// Turns occurrence `t` of repeat schedule `r` into a schedule entry.
// The schedule list is checked first: an occurrence that is already listed
// (same start, service id and frequency) is not appended a second time, so a
// repeat file that cannot be saved does not make the list grow on every
// wake-up.  "lastcreatetime" moves on only once the occurrence is safely in
// the saved list; otherwise the next call tries again.
Made CreateOccurrence(DtvData& data, Json::Value& r, int64_t t) {
  const std::string path = paths::ScheduleFile();
  if (!data.reloadScheduleCached(path) && sched::UnreadableListPresent(path)) {
    LOG("schedule list %s cannot be read, repeat occurrence %lld not added", path.c_str(),
        static_cast<long long>(t));
    return Made::kNotSaved;
  }
  const int id = jsonx::IntAt(r, "id");
  const Json::Value& freq = jsonx::Get(r, "frequency");
  bool listed = false;
  for (Json::ArrayIndex i = 0; !listed && i < jsonx::Size(data.schedule); ++i) {
    const Json::Value& e = data.schedule[i];
    listed = sched::StartOf(e) == t && sched::ServiceIdOf(e) == id &&
             sched::PlainFrequencyMatch(e, jsonx::Int(freq));
  }

  Made made = Made::kAlreadyListed;
  if (!listed) {
    LOG("Found repeat schedule need start record, create an event on schedule list ..");
    Json::Value e(Json::objectValue);
    e[sched::key::kChannel] = jsonx::StrAt(r, "channel_name");
    e[sched::key::kCommand] = CMD_RECORD_START;
    e[sched::key::kDuration] = Json::Int64(sched::DurationOf(r));
    e[sched::key::kEventId] = 0;
    e[sched::key::kEventName] = jsonx::StrAt(r, "title");
    e[sched::key::kFinalProgram] = false;
    e[sched::key::kServiceId] = id;
    if (jsonx::IsInt(freq)) e[sched::key::kFrequency] = jsonx::Int(freq);
    e[sched::key::kStartTime] = Json::Int64(t);
    e[sched::key::kStatus] = event_status::kScheduled;
    e[sched::key::kTextName] = jsonx::StrAt(r, "description");
    e[sched::key::kUid] = jsonx::IntAt(r, "uid");
    data.forgetScheduleCache();
    jsonx::Append(data.schedule, std::move(e));
    if (!sched::SaveScheduleList(data.schedule)) {
      LOG("repeat occurrence %lld not saved to the schedule list", static_cast<long long>(t));
      return Made::kNotSaved;
    }
    made = Made::kAppended;
  }
  r["lastcreatetime"] = Json::Int64(t);
  data.repeatSchedules.save();
  return made;
}

}  // namespace

void DtvData::expandRepeats() {
  ScheduleLock lock;
  repeatSchedules.load(paths::RepeatScheduleFile());
  for (Json::ArrayIndex i = 0; i < jsonx::Size(repeatSchedules); ++i) {
    Json::Value& r = repeatSchedules[i];
    if (!sched::IsValidRepeat(r)) continue;
    const sched::RepeatPlan plan = sched::PlanOf(r);
    const int64_t now = ClockNow();
    const int64_t duration = sched::DurationOf(r);
    const Json::Value& last = jsonx::Get(r, "lastcreatetime");
    for (int k = 0; k < plan.days; ++k) {
      if (!plan.Flagged(k)) continue;
      const int64_t t = plan.At(k);
      const int64_t early = sched::AddSat(t, -kLead);
      if (early > now) break;  // this and every later occurrence are still far
      const bool created = jsonx::IsInt64(last) && jsonx::Int64(last) == t;
      if (early < now && now < sched::AddSat(t, duration) && !created) {
        // One new entry per call; an occurrence found already listed only
        // catches "lastcreatetime" up, and the other schedules still get
        // their turn.
        if (CreateOccurrence(*this, r, t) != Made::kAlreadyListed) return;
        break;
      }
    }
  }
}

int64_t DtvData::nextRepeatTime() {
  repeatSchedules.load(paths::RepeatScheduleFile());
  const int64_t now = ClockNow();
  bool found = false;
  int64_t result = -1;
  for (Json::ArrayIndex i = 0; i < jsonx::Size(repeatSchedules); ++i) {
    const Json::Value& r = repeatSchedules[i];
    if (!sched::IsValidRepeat(r)) continue;
    const sched::RepeatPlan plan = sched::PlanOf(r);
    bool walked = false, have = false;
    int64_t t = 0;
    for (int k = 0; k < plan.days; ++k) {
      if (!plan.Flagged(k)) continue;
      t = plan.At(k);
      walked = true;
      if (t > now) {
        have = true;
        break;
      }
    }
    if (!have && walked && t == now) have = true;
    if (have && (!found || t < result)) {
      result = t;
      found = true;
    }
  }
  return found ? result : -1;
}

}  // namespace orvodtv
