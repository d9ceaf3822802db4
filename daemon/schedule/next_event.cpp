// next_event: which schedule entry runs next.  This is where the daemon's
// timing is decided: the main loop sleeps until shortly before the entry
// chosen here and then fires its "command".
//
// The choice, on a freshly reloaded list scanned in file order:
//   - an entry that has ended (now > start + duration) is never chosen; if it
//     never left status 4 it is marked 23 (missed) and the list is saved;
//   - of the entries with status 3, 4, 5, 8 or 10 the earliest start wins,
//     the first in file order on a tie.
// A due repeat occurrence is created first (expandRepeats), so it can win
// the same call.  Cost: a reload of each file (of the schedule list only
// the entries that changed are parsed, see list_cache.cpp) and one linear
// scan.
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

bool Eligible(const Json::Value& status) {
  if (!jsonx::IsInt(status)) return false;
  switch (jsonx::Int(status)) {
    case event_status::kRecording:
    case event_status::kScheduled:
    case event_status::kGuideUpdate:
    case event_status::kNoDongle:
    case event_status::kTunerRefused:
      return true;
    default: return false;
  }
}

}  // namespace

bool DtvData::nextEvent(Json::Value& out) {
  ScheduleLock lock;
  const int64_t now = ClockNow();
  expandRepeats();
  reloadScheduleCached(paths::ScheduleFile());

  // The scan reads through a const view: a non-const element access costs a
  // map insertion attempt in jsoncpp, and only a missed entry is written.
  const Json::Value& list = schedule;
  Json::ArrayIndex best = 0;
  int64_t bestStart = 0;
  bool found = false;
  bool missed = false;
  const Json::ArrayIndex n = jsonx::Size(list);
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    const Json::Value& e = list[i];
    const int64_t start = sched::StartOf(e);
    const Json::Value& status = jsonx::Get(e, "status");
    if (now > sched::AddSat(start, sched::DurationOf(e))) {
      if (jsonx::IsInt(status) && jsonx::Int(status) == event_status::kScheduled) {
        forgetScheduleCache();
        schedule[i]["status"] = event_status::kMissed;
        missed = true;
      }
      continue;
    }
    if (!Eligible(status)) continue;
    if (!found || start < bestStart) {
      best = i;
      bestStart = start;
      found = true;
    }
  }
  // All missed entries of one pass go out in one save.  A failed save is
  // not reported: the next call finds them still at 4 and marks them again.
  if (missed) sched::SaveScheduleList(schedule);

  if (!found) {
    LOG("Not Found Next !!?");
    return false;
  }
  const Json::Value& e = list[best];
  out = e;
  LOG("Next[%lld,%lld,%d,%s,%d]", static_cast<long long>(sched::StartOf(e)),
      static_cast<long long>(sched::DurationOf(e)), sched::ServiceIdOf(e),
      jsonx::StrAt(e, "event_name").c_str(), jsonx::IntAt(e, "type"));
  return true;
}

}  // namespace orvodtv
