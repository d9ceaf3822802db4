// guide: laying the programme pattern over seven local days.
#include "receiver/virtual/guide.h"
#include "platform/common/channel_id.h"

#include <cstdio>

namespace vdvb {

namespace {

// Scanning resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Local midnight of the day `offset` days after the day of `t`.
time_t Midnight(time_t t, int offset, struct tm* day) {
  struct tm tm;
  localtime_r(&t, &tm);
  // Adding the offset to the day of the month and letting mktime normalize it carries across month
  // and year ends, e.g. 31 January plus 1 becomes 1 February.
  tm.tm_mday += offset;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // -1 lets mktime choose daylight saving time for that date, so midnight stays midnight on days
  // when the clock changes.
  tm.tm_isdst = -1;
  time_t m = mktime(&tm);
  if (day) *day = tm;
  return m;
}

}  // namespace

std::string GuideFileName(int service_id, int frequency) {
  return chanid::GuideFileName(chanid::Make(service_id, frequency));
}

Json::Value GuideDocument(const Adapter& a, const Service& s, int service_id, int frequency,
                          time_t now, int days) {
  // A service with no pattern gets one hour-long programme named after the channel, repeated all
  // day.
  static const std::vector<Programme> kFallback = {{"{channel}", "", 3600, {}}};
  const std::vector<Programme>& pattern = a.PatternFor(s).empty() ? kFallback : a.PatternFor(s);
  Json::Value doc(Json::objectValue);
  doc["unique_id"] = chanid::Make(service_id, frequency).text();
  Json::Value& events = doc["eventdata"] = Json::Value(Json::arrayValue);
  for (int d = 0; d < days; ++d) {
    struct tm day;
    time_t begin = Midnight(now, d, &day);
    time_t end = Midnight(now, d + 1, nullptr);
    char date[16];
    strftime(date, sizeof date, "%Y-%m-%d", &day);
    // Event ids: stable for a date and slot, distinct across the guide.
    struct tm utc_day = day;
    // timegm reads the local calendar date as if it were UTC, so the quotient is a day number that
    // depends on the date alone, not on the time zone.
    long day_number = static_cast<long>(timegm(&utc_day) / 86400);
    int slot = 0;
    for (time_t t = begin; t < end; ++slot) {
      const Programme& p = pattern[static_cast<size_t>(slot) % pattern.size()];
      long long len = p.duration;
      // The last programme of the day is cut at the next midnight, so every day starts again at
      // slot 0.
      if (t + len > end) len = end - t;
      Json::Value e(Json::objectValue);
      e["start_time"] = static_cast<Json::Int64>(t);
      e["duration"] = static_cast<Json::Int64>(len);
      e["event_name"] = ReplaceAll(ReplaceAll(p.title, "{channel}", s.title), "{date}", date);
      e["text_name"] = ReplaceAll(ReplaceAll(p.description, "{channel}", s.title), "{date}", date);
      e["finalprogram"] = false;
      // Day 19000 gives 19000 % 4096 = 2616, and its slot 3 gets id 26160004; the +1 keeps ids
      // above zero.
      e["event_id"] = static_cast<Json::Int64>((day_number % 4096) * 10000 + slot % 10000 + 1);
      if (!p.content.empty()) {
        Json::Value& content = e["content"] = Json::Value(Json::arrayValue);
        for (uint8_t b : p.content) content.append(b);
      }
      events.append(e);
      t += len;
    }
  }
  return doc;
}

}  // namespace vdvb
