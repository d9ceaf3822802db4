// schedule_actions: the schedule actions of the HTTP API (schedule_add,
// schedule_repeat_add, schedule_repeat_edit, schedule_list, schedule_delete,
// schedule_delete_passed).
//
// Each request works on its own ScheduleFiles.  Its load-change-save on the
// schedule list or the repeat schedule file runs under ScheduleLock, and the
// lock is let go before the main loop is told (CMD_SCHEDULE_CHANGED): the
// main loop takes the same lock while it re-plans, so holding it across the
// exchange would stop both threads.  The command is sent only after the save,
// so the main loop always re-reads the changed list.
//
// All parameters are checked before anything is loaded, so a refused
// request leaves both files as they were.
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "daemon/api/action_common.h"
#include "daemon/schedule/readiness.h"
#include "daemon/api/actions.h"
#include "daemon/api/command_client.h"
#include "daemon/core/commands.h"
#include "daemon/core/log.h"
#include "daemon/core/state.h"
#include "daemon/schedule/data.h"
#include "daemon/schedule/guide_path.h"
#include "daemon/schedule/schedule_lock.h"
#include "platform/common/channel_id.h"
#include "platform/common/clock.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace orvodtv {

namespace {

// The items of a start-time list, each a whole number; false when any item
// is not one (a list of only commas has no items and is accepted).
bool ParseTimeList(const char* text, std::vector<std::string>* items,
                   std::vector<int64_t>* values) {
  *items = ParamList(text);
  values->clear();
  for (const std::string& item : *items) {
    int64_t v = 0;
    if (!ParamInt64(item.c_str(), &v)) return false;
    values->push_back(v);
  }
  return true;
}

// The parameters shared by both repeat actions, read strictly.
struct RepeatRequest {
  int sid = 0, freq = 0;
  int64_t start = 0;
  const char* isweekly = nullptr;
  const char* weekdaystatus = nullptr;
  const char* end_date = nullptr;
};

// Checks the recurrence parameters; they have no code of their own, so a
// missing one is refused with the code of the nearest parameter, uid (408).
// An end date that is neither "1" (no end) nor a calendar date is refused
// the same way: stored, it would run the schedule on a guess.
bool RecurrencePresent(Json::Value& reply, const RepeatRequest& rq) {
  if (!rq.isweekly || !rq.weekdaystatus || !rq.end_date || !repeatEndDateValid(rq.end_date)) {
    SetErrno(reply, reply::kBadUid);
    return false;
  }
  return true;
}

// Tests every occurrence of the recurrence from `base` against the schedule
// list and the repeat schedules loaded in `files`; true when one overlaps.
// Weekday flags come from the request: "isweekly" anything but "false"
// chooses the weekday text.
bool RecurrenceConflicts(ScheduleFiles& files, const RepeatRequest& rq, int64_t base,
                         int64_t duration) {
  int flags[7] = {0, 0, 0, 0, 0, 0, 0};
  int days = repeatDays(std::strcmp(rq.isweekly, "false") != 0, rq.weekdaystatus,
                        rq.end_date, flags);
  time_t baseTime = static_cast<time_t>(base);
  struct tm tm {};
  localtime_r(&baseTime, &tm);
  Json::Value scratch;
  for (int k = 0; k < days; ++k) {
    if (flags[(tm.tm_wday + k) % 7] != 1) continue;
    if (files.hasConflict(ClockSum(base, int64_t(k) * 86400), duration, scratch)) return true;
  }
  return false;
}

// Writes the recurrence members of a repeat schedule from the request.
void SetRecurrence(Json::Value& schedule, const RepeatRequest& rq) {
  bool weekly = std::strcmp(rq.isweekly, "true") == 0;
  schedule["isweekly"] = weekly;
  schedule["weekdaystatus"] = rq.weekdaystatus;
  schedule["end_date"] = rq.end_date;
  schedule["status"] = weekly ? 19 : 20;
}

// Tells the main loop that the schedule changed; its non-zero answer goes
// into "errno".  Returns the answer.
int NotifyScheduleChanged(Json::Value& reply) {
  int answer = sendDaemonCommand(CMD_SCHEDULE_CHANGED);
  if (answer != 0) SetErrno(reply, answer);
  return answer;
}

// A recording can neither be planned while a scan rebuilds the channel list
// nor without a dongle: 504 or 507 in "errno" (tested in that order).
bool RefusedForTuner(Json::Value& reply) {
  if (RefusedWhileScanning(reply)) return true;
  if (RefreshDongleStatus() == DONGLE_NOT_FOUND) {
    SetErrno(reply, reply::kDongleNotFound);
    return true;
  }
  return false;
}

}  // namespace

bool scheduleAdd(Json::Value& reply, const char* service_id, const char* start_time,
                 const char* uid) {
  int sid = 0, freq = 0;
  if (!ParamUniqueId(service_id, &sid, &freq)) {
    SetErrno(reply, reply::kBadServiceId);
    return false;
  }
  std::vector<std::string> items;
  std::vector<int64_t> starts;
  if (!start_time || !ParseTimeList(start_time, &items, &starts)) {
    SetErrno(reply, reply::kBadStartTime);
    return false;
  }
  int owner = 0;
  if (!ParamInt(uid, &owner)) {
    SetErrno(reply, reply::kBadUid);
    return false;
  }
  if (RefusedForTuner(reply)) return false;

  ScheduleFiles files;
  if (!files.loadGuide(GuideFilePath(sid, freq))) {
    SetErrno(reply, reply::kNoGuide);
    return false;
  }
  bool anyFailed = false;
  {
    ScheduleLock lock;
    files.loadSchedule(paths::ScheduleFile());
    bool changed = false;
    // One scratch value for the whole request: addGuideEvent adds to it and
    // never clears it, so each failure is reported as it stood right then.
    Json::Value scratch;
    for (size_t i = 0; i < starts.size(); ++i) {
      if (starts[i] == 0) continue;  // a placeholder item, not a time
      if (files.addGuideEvent(starts[i], owner, scratch)) {
        changed = true;
      } else {
        jsonx::Member(reply, "error_data")[items[i]] = scratch;
        anyFailed = true;
      }
    }
    // An untouched list is not written back: nothing to save, and a missing
    // file is not replaced by an empty document.
    if (changed && !files.saveSchedule()) {
      reply.removeMember("error_data");
      SetErrno(reply, reply::kSaveFailed);
      return false;
    }
  }
  if (NotifyScheduleChanged(reply) != 0) return false;
  return !anyFailed;
}

bool scheduleRepeatAdd(Json::Value& reply, const char* service_id, const char* start_time,
                       const char* uid, const char* isweekly, const char* weekdaystatus,
                       const char* end_date) {
  RepeatRequest rq;
  rq.isweekly = isweekly;
  rq.weekdaystatus = weekdaystatus;
  rq.end_date = end_date;
  if (!ParamUniqueId(service_id, &rq.sid, &rq.freq)) {
    SetErrno(reply, reply::kBadServiceId);
    return false;
  }
  if (!ParamInt64(start_time, &rq.start) || rq.start < 1) {
    SetErrno(reply, reply::kBadStartTime);
    return false;
  }
  int owner = 0;
  if (!ParamInt(uid, &owner) || owner < 1) {
    SetErrno(reply, reply::kBadUid);
    return false;
  }
  if (!RecurrencePresent(reply, rq)) return false;
  if (RefusedForTuner(reply)) return false;

  ScheduleFiles files;
  Json::Value event;
  if (!files.loadGuide(GuideFilePath(rq.sid, rq.freq)) || !files.findGuideEvent(rq.start, event)) {
    SetErrno(reply, reply::kNoGuide);
    return false;
  }
  int64_t duration = jsonx::Int64At(event, "duration");
  std::string key = chanid::Make(rq.sid, rq.freq).text();
  std::string title;
  channelTitle(key.c_str(), title);  // "" when the channel is not listed

  time_t startTime = static_cast<time_t>(rq.start);
  struct tm tm {};
  localtime_r(&startTime, &tm);
  char startDate[32];
  snprintf(startDate, sizeof startDate, "%.4d-%.2d-%.2d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday);
  {
    ScheduleLock lock;
    files.loadRepeatSchedules(paths::RepeatScheduleFile());
    files.loadSchedule(paths::ScheduleFile());
    if (RecurrenceConflicts(files, rq, rq.start, duration)) {
      SetErrno(reply, reply::kConflict);
      return false;
    }
    Json::Value repeat(Json::objectValue);
    repeat["title"] = jsonx::StrAt(event, "event_name");
    repeat["start_time"] = Json::Int64(jsonx::Int64At(event, "start_time"));
    repeat["duration"] = Json::Int64(duration);
    repeat["description"] = jsonx::StrAt(event, "text_name");
    repeat["id"] = rq.sid;
    repeat["frequency"] = rq.freq;
    repeat["uid"] = owner;
    repeat["channel_name"] = title;
    repeat["start_date"] = startDate;
    repeat["lastcreatetime"] = 0;
    SetRecurrence(repeat, rq);
    jsonx::Append(files.repeatSchedules, repeat);
    // A schedule that did not reach the disk does not exist: say so, and do
    // not make the main loop re-plan for it.
    if (!files.repeatSchedules.save()) {
      SetErrno(reply, reply::kSaveFailed);
      return false;
    }
  }
  NotifyScheduleChanged(reply);
  return true;
}

bool scheduleRepeatEdit(Json::Value& reply, const char* service_id, const char* start_time,
                        const char* /*uid: the owner does not change*/, const char* isweekly,
                        const char* weekdaystatus, const char* end_date) {
  RepeatRequest rq;
  rq.isweekly = isweekly;
  rq.weekdaystatus = weekdaystatus;
  rq.end_date = end_date;
  if (!ParamUniqueId(service_id, &rq.sid, &rq.freq)) {
    SetErrno(reply, reply::kBadServiceId);
    return false;
  }
  if (!ParamInt64(start_time, &rq.start)) {
    SetErrno(reply, reply::kBadStartTime);
    return false;
  }
  if (!RecurrencePresent(reply, rq)) return false;

  {
    ScheduleLock lock;
    ScheduleFiles files;
    files.loadRepeatSchedules(paths::RepeatScheduleFile());
    files.loadSchedule(paths::ScheduleFile());
    Json::Value found;
    int index = findRepeatIndex(files.repeatSchedules, rq.start, rq.sid, rq.freq, found);
    if (index < 0) {
      SetErrno(reply, reply::kNoRepeatSchedule);
      return false;
    }
    // The occurrence being recorded now must not count as an overlap with
    // the edited schedule; this change stays in memory.
    Json::Value running;
    int runningIndex = files.findRunningEvent(running);
    if (runningIndex >= 0)
      jsonx::Member(files.schedule[Json::ArrayIndex(runningIndex)], "start_time") = 0;

    // Nor may the schedule overlap itself.
    Json::Value& repeat = files.repeatSchedules[Json::ArrayIndex(index)];
    int64_t duration = jsonx::Int64At(repeat, "duration");
    int64_t lastCreate = jsonx::Int64At(repeat, "lastcreatetime");
    if (lastCreate < 0) lastCreate = 0;
    jsonx::Member(repeat, "start_time") = 0;
    jsonx::Member(repeat, "lastcreatetime") = 0;

    int64_t base = lastCreate > 0 ? lastCreate : rq.start;
    if (RecurrenceConflicts(files, rq, base, duration)) {
      SetErrno(reply, reply::kConflict);
      return false;
    }
    repeat["start_time"] = Json::Int64(rq.start);
    repeat["lastcreatetime"] = Json::Int64(lastCreate);
    SetRecurrence(repeat, rq);
    if (!files.repeatSchedules.save()) {
      SetErrno(reply, reply::kSaveFailed);
      return false;
    }
  }
  NotifyScheduleChanged(reply);
  return true;
}

bool scheduleList(Json::Value& reply) {
  if (RefusedWhileScanning(reply)) return false;
  ScheduleFiles files;
  files.loadSchedule(paths::ScheduleFile());
  Json::Value list;  // stays null when no recording is listed
  files.listEvents(list);
  reply["list"] = std::move(list);
  return true;
}

bool scheduleDelete(Json::Value& reply, const char* start_time, const char* channel_id,
                    const char* uid) {
  std::vector<std::string> items;
  std::vector<int64_t> starts;
  if (!start_time || !ParseTimeList(start_time, &items, &starts)) {
    SetErrno(reply, reply::kBadStartTime);
    return false;
  }
  int64_t owner = -1;  // any
  if (uid && (!ParamInt64(uid, &owner) || owner < 0)) {
    SetErrno(reply, reply::kBadUid);
    return false;
  }
  if (RefusedWhileScanning(reply)) return false;
  // Channel ids pair with the start times by position.  An id that does not
  // split pairs as service 0 on any frequency.
  std::vector<std::pair<int, int>> channels;
  for (const std::string& item : ParamList(channel_id)) {
    int sid = 0, freq = 0;
    ParamUniqueId(item.c_str(), &sid, &freq);
    channels.emplace_back(sid, freq);
  }
  // Every start time needs its channel; checked before anything is deleted
  // so that a refused request changes nothing.
  if (!starts.empty() && starts.size() > channels.size()) {
    SetErrno(reply, reply::kBadServiceId);
    return false;
  }
  {
    ScheduleLock lock;
    ScheduleFiles files;
    files.loadSchedule(paths::ScheduleFile());
    bool changed = false;
    Json::Value scratch;
    for (size_t i = 0; i < starts.size(); ++i) {
      if (files.deleteEvent(starts[i], channels[i].first, channels[i].second, scratch, owner))
        changed = true;
      else
        jsonx::Member(reply, "error_data")[items[i]] = scratch;
    }
    if (changed && !files.saveSchedule()) {
      reply.removeMember("error_data");
      SetErrno(reply, reply::kSaveFailed);
      return false;
    }
  }
  // The main loop's answer is always reported, 0 included; entries that were
  // not found do not make the request fail.
  SetErrno(reply, sendDaemonCommand(CMD_SCHEDULE_CHANGED));
  return true;
}

bool scheduleDeletePassed(Json::Value& reply) {
  if (RefusedWhileScanning(reply)) return false;
  ScheduleLock lock;
  ScheduleFiles files;
  files.loadSchedule(paths::ScheduleFile());
  files.purgePassed();
  if (!files.saveSchedule()) {
    SetErrno(reply, reply::kSaveFailed);
    return false;
  }
  return true;  // the main loop is not told: no entry it waits for has gone
}

}  // namespace orvodtv
