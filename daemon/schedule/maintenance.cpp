// maintenance: operations on the schedule list as a whole - the overlap
// check, scheduling a recording from the guide, the client listing, the two
// purges, and the daemon's own guide-update entry that keeps the programme
// guide fresh (one half-hour window about a day ahead, clear of recordings).
//
// The ScheduleFiles operations work in memory for one request and never save
// or lock; deleteEventAt and ensureUpdateEvent are complete load-change-save
// sequences and lock themselves.
#include <cstdio>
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

constexpr int64_t kUpdateStep = 43200;    // how far a blocked window moves on
// A window this far out (about a year of twelve-hour steps) that is still
// blocked means an entry of absurd length; no window is then chosen.
constexpr int kMaxUpdateSteps = 730;

bool Overlaps(int64_t s1, int64_t e1, int64_t s2, int64_t e2) { return s1 < e2 && s2 < e1; }


}  // namespace

bool ScheduleFiles::hasConflict(int64_t start, int64_t duration, Json::Value& scratch) {
  const int64_t end = sched::AddSat(start, duration);
  const int64_t now = ClockNow();
  for (Json::ArrayIndex i = 0; i < jsonx::Size(schedule); ++i) {
    const Json::Value& e = schedule[i];
    if (sched::IsGuideUpdate(e)) continue;
    if (now > sched::EndOf(e)) continue;  // ended (blank entries too)
    if (sched::StatusOf(e) == event_status::kPlayerExit2) continue;
    if (Overlaps(start, end, sched::StartOf(e), sched::EndOf(e))) {
      scratch = e;
      return true;
    }
  }
  scratch = Json::Value();

  // Every occurrence counts, past ones included.
  const Json::ArrayIndex count = jsonx::Size(repeatSchedules);
  for (Json::ArrayIndex i = 0; i < count; ++i) {
    const Json::Value& r = repeatSchedules[i];
    const sched::RepeatPlan plan = sched::PlanOf(r);
    const int64_t length = sched::DurationOf(r);
    for (int k = 0; k < plan.days; ++k) {
      if (!plan.Flagged(k)) continue;
      const int64_t t = plan.At(k);
      if (Overlaps(start, end, t, sched::AddSat(t, length))) {
        scratch = r;
        return true;
      }
    }
  }
  // The scratch ends up as the pass left it: holding the last repeat
  // schedule looked at.
  if (count > 0) scratch = repeatSchedules[count - 1];
  return false;
}

bool ScheduleFiles::addGuideEvent(int64_t start, int uid, Json::Value& scratch) {
  Json::Value entry;
  if (!findGuideEvent(start, entry)) {
    jsonx::Member(scratch, "errno") = reply::kNoProgramme;
    return false;
  }
  loadRepeatSchedules(paths::RepeatScheduleFile());
  if (hasConflict(sched::StartOf(entry), sched::DurationOf(entry), scratch)) {
    jsonx::Member(scratch, "errno") = reply::kConflict;
    return false;
  }

  int serviceId = 0, frequency = 0;
  const Json::Value& unique = jsonx::Get(guide, "unique_id");
  if (!unique.isString() ||
      ORVOVidara::ORVOVideoDTVParserUniqueId(unique.asCString(), &serviceId, &frequency) != 0) {
    jsonx::Member(scratch, "errno") = reply::kUnknownGuideChannel;
    return false;
  }
  std::string title;
  if (channelTitle(unique.asCString(), title) != 0) {
    jsonx::Member(scratch, "errno") = reply::kUnknownGuideChannel;
    return false;
  }

  entry[sched::key::kCommand] = CMD_RECORD_START;
  entry[sched::key::kStatus] = event_status::kScheduled;
  entry[sched::key::kServiceId] = serviceId;
  entry[sched::key::kFrequency] = frequency;
  entry[sched::key::kChannel] = title;
  entry[sched::key::kUid] = uid;

  // The same programme scheduled again replaces its entry (status back to 4).
  const int64_t entryStart = sched::StartOf(entry);
  for (Json::ArrayIndex i = 0; i < jsonx::Size(schedule); ++i) {
    Json::Value& e = schedule[i];
    if (sched::StartOf(e) == entryStart && sched::ServiceIdOf(e) == serviceId &&
        sched::PlainFrequencyMatch(e, frequency)) {
      e = entry;
      return true;
    }
  }
  jsonx::Append(schedule, std::move(entry));
  return true;
}

void ScheduleFiles::listEvents(Json::Value& out) {
  for (Json::ArrayIndex i = 0; i < jsonx::Size(schedule); ++i) {
    const Json::Value& e = schedule[i];
    if (sched::IsBlank(e) || sched::IsGuideUpdate(e)) continue;
    char id[32];
    const Json::Value& freq = jsonx::Get(e, "frequency");
    if (jsonx::IsInt(freq))
      snprintf(id, sizeof id, "%d@%d", sched::ServiceIdOf(e), jsonx::Int(freq));
    else
      snprintf(id, sizeof id, "%d", sched::ServiceIdOf(e));
    int status = sched::StatusOf(e);
    if (status == event_status::kPlayerExit2 || status == event_status::kPlayerExit255)
      status = event_status::kTunerRefused;

    Json::Value item(Json::objectValue);
    item["duration"] = Json::Int64(sched::DurationOf(e));
    item["id"] = id;
    item["start_time"] = Json::Int64(sched::StartOf(e));
    item["channel_name"] = jsonx::StrAt(e, "channel");
    item["status"] = status;
    item["title"] = jsonx::StrAt(e, "event_name");
    item["description"] = jsonx::StrAt(e, "text_name");
    jsonx::Append(out, std::move(item));
  }
}

void ScheduleFiles::purgePassed() {
  const int64_t now = ClockNow();
  Json::Value kept(Json::arrayValue);
  for (Json::ArrayIndex i = 0; i < jsonx::Size(schedule); ++i)
    if (now < sched::EndOf(schedule[i])) kept.append(schedule[i]);
  // Swapped in, not assigned: an assignment copies the kept list once more.
  schedule.swap(kept);
}

void ScheduleFiles::purgeCommand(int command) {
  Json::Value kept(Json::arrayValue);
  for (Json::ArrayIndex i = 0; i < jsonx::Size(schedule); ++i) {
    const Json::Value& e = schedule[i];
    if (!sched::IsBlank(e) && sched::CommandOf(e) != command) kept.append(e);
  }
  schedule.swap(kept);
}

bool DtvData::deleteEventAt(int64_t start) {
  ScheduleLock lock;
  reloadScheduleCached(paths::ScheduleFile());
  for (Json::ArrayIndex i = 0; i < jsonx::Size(schedule); ++i) {
    if (sched::StartOf(schedule[i]) == start) {
      forgetScheduleCache();
      schedule[i] = Json::Value(Json::objectValue);
      sched::SaveScheduleList(schedule);
      return true;
    }
  }
  return false;
}

void DtvData::ensureUpdateEvent() {
  ScheduleLock lock;
  const int64_t now = ClockNow();
  const std::string path = paths::ScheduleFile();
  if (!reloadScheduleCached(path) && sched::UnreadableListPresent(path)) {
    LOG("schedule list %s cannot be read, no guide update added", path.c_str());
    return;
  }
  const Json::ArrayIndex count = jsonx::Size(schedule);
  for (Json::ArrayIndex i = 0; i < count; ++i) {
    const Json::Value& e = schedule[i];
    if (sched::StartOf(e) > now && sched::IsGuideUpdate(e)) return;
  }

  // First half-hour window from a day ahead, in twelve-hour steps, that
  // touches no entry of any kind.
  int64_t t = sched::AddSat(now, sched::kDay);
  for (int step = 0;; ++step) {
    bool blocked = false;
    for (Json::ArrayIndex i = 0; !blocked && i < count; ++i)
      blocked = Overlaps(t, sched::AddSat(t, sched::kGuideUpdateLength), sched::StartOf(schedule[i]),
                         sched::EndOf(schedule[i]));
    if (!blocked) break;
    if (step == kMaxUpdateSteps) {
      LOG("no free window for the guide update");
      return;
    }
    t = sched::AddSat(t, kUpdateStep);
  }

  forgetScheduleCache();
  jsonx::Append(schedule, sched::GuideUpdateEntry(t));
  sched::SaveScheduleList(schedule);
}

bool DtvData::makeUpdateDue() {
  ScheduleLock lock;
  const int64_t now = ClockNow();
  const std::string path = paths::ScheduleFile();
  if (!reloadScheduleCached(path) && sched::UnreadableListPresent(path)) {
    LOG("schedule list %s cannot be read, guide update not made due", path.c_str());
    return false;
  }
  // The waiting entry itself is moved, so there is still one guide update
  // in the list: when it runs it plans the next one a day on as usual.
  const Json::Value& list = schedule;
  const Json::ArrayIndex count = jsonx::Size(list);
  Json::ArrayIndex pick = count;
  for (Json::ArrayIndex i = 0; i < count; ++i) {
    const Json::Value& e = list[i];
    if (!sched::IsGuideUpdate(e) || sched::StatusOf(e) != event_status::kGuideUpdate)
      continue;
    if (now > sched::EndOf(e)) continue;
    if (sched::StartOf(e) <= now) return true;  // already due
    if (pick == count || sched::StartOf(e) < sched::StartOf(list[pick])) pick = i;
  }
  forgetScheduleCache();
  if (pick < count)
    schedule[pick]["start_time"] = Json::Int64(now);
  else
    jsonx::Append(schedule, sched::GuideUpdateEntry(now));
  return sched::SaveScheduleList(schedule);
}

int64_t DtvData::nextUpdateTime() {
  ScheduleLock lock;
  const int64_t now = ClockNow();
  reloadScheduleCached(paths::ScheduleFile());
  const Json::Value& list = schedule;
  int64_t best = 0;
  for (Json::ArrayIndex i = 0; i < jsonx::Size(list); ++i) {
    const Json::Value& e = list[i];
    if (!sched::IsGuideUpdate(e) || sched::StatusOf(e) != event_status::kGuideUpdate)
      continue;
    if (now > sched::EndOf(e)) continue;
    if (best == 0 || sched::StartOf(e) < best) best = sched::StartOf(e);
  }
  return best;
}

}  // namespace orvodtv
