// internal: small helpers shared by the schedule modules (not for other
// folders): entry matching, overflow-safe time sums, the checked schedule
// list load and save, and the occurrence plan of a repeat schedule.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "daemon/core/commands.h"
#include "daemon/schedule/entry.h"
#include "platform/common/jsonx.h"
#include "platform/common/vocabulary.h"
#include "platform/media/orvovidara.h"

namespace orvodtv {

namespace sched {

constexpr int64_t kDay = 86400;

// a + b, pinned to the int64 range: times read from a file may be anything,
// and an overflowing sum must not turn a far-future end into the past.
inline int64_t AddSat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

inline int64_t EndOf(const Json::Value& e) { return AddSat(StartOf(e), DurationOf(e)); }

// An entry deleted by blanking: an empty object.
inline bool IsBlank(const Json::Value& e) { return !e.isObject() || e.empty(); }

// Plain frequency match: an element without an integer "frequency" matches
// any frequency, otherwise it must equal `frequency`.
inline bool PlainFrequencyMatch(const Json::Value& e, int frequency) {
  const Json::Value& f = jsonx::Get(e, key::kFrequency);
  return !jsonx::IsInt(f) || jsonx::Int(f) == frequency;
}

// Loose frequency match: as the plain one, and 0 matches every element.
inline bool LooseFrequencyMatch(const Json::Value& e, int frequency) {
  return frequency == 0 || PlainFrequencyMatch(e, frequency);
}

// Loads a schedule list and checks its shape: the root must be an array of
// objects.  Anything else counts as a file that does not parse: the document
// becomes null (no entries) and the result is false.  The path is
// remembered either way.
bool LoadScheduleList(ORVOVideoOjson& doc, const std::string& path);
// The shape check of LoadScheduleList on a document that parsed: one of
// another shape is logged and made null.
bool CheckScheduleList(Json::Value& doc, const std::string& path);

// Saves a schedule list; refuses (false, nothing written) a document that is
// not an array, so a list that failed to load is never written back as
// "null" or as some other non-list.  Deleted entries ({}) are dropped from
// `doc` first: the list would otherwise grow with every deletion.  Callers
// hold no positions across a save (entries are found by start time and
// channel), and a DtvData caller has forgotten its list cache already.
bool SaveScheduleList(ORVOVideoOjson& doc);

// Removes the blank entries of a list in place; false when there were none.
bool DropBlanks(Json::Value& list);

// Whether a schedule list that did not load still has content on disk.  The
// daemon's own additions (guide-update entries, repeat occurrences) are not
// saved over such a file: a list that is unreadable for a moment, or damaged
// by hand, would otherwise be replaced by one holding only the new entry and
// every recording in it would be lost.  An empty or missing file holds
// nothing to lose.
bool UnreadableListPresent(const std::string& path);

// When a repeat schedule records: its base time, the local weekday of that
// base, its weekday flags and its day count.  Occurrence k (0 <= k < days)
// is base + k * 86400 when flags[(weekday + k) % 7] is 1.
struct RepeatPlan {
  int64_t base = 0;
  int weekday = 0;
  int flags[7] = {0, 0, 0, 0, 0, 0, 0};
  int days = 0;

  bool Flagged(int k) const { return flags[(weekday + k) % 7] == 1; }
  int64_t At(int k) const { return AddSat(base, k * kDay); }
};

// The plan of repeat schedule `r`, members read without type checks (absent
// or mistyped members read as 0, false, "").  A base time that has no local
// calendar date gives a plan without days.
RepeatPlan PlanOf(const Json::Value& r);

// Whether `r` is an entry that expansion and nextRepeatTime consider:
// integer "start_time" and "duration", boolean "isweekly", string
// "weekdaystatus" and "end_date".
bool IsValidRepeat(const Json::Value& r);

}  // namespace sched

}  // namespace orvodtv
