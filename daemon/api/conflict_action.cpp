// conflict_action: "schedule_check", which programmes of a day could not be
// recorded because another recording is in the way, and which one.
//
// The page marks those programmes before anyone clicks.  The answer is the
// daemon's own overlap check (ScheduleFiles::hasConflict, the one
// schedule_add refuses with), asked for each programme of the day on every
// channel of the list; the page never decides an overlap itself.
#include <ctime>

#include "daemon/api/action_common.h"
#include "daemon/api/actions.h"
#include "daemon/api/guide_index.h"
#include "daemon/core/memory.h"
#include "daemon/schedule/data.h"
#include "daemon/schedule/guide_path.h"
#include "daemon/schedule/schedule_lock.h"
#include "platform/common/channel_id.h"
#include "platform/common/clock.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace orvodtv {

namespace {

// What a person needs to recognise the recording in the way: an entry of
// the list, or a repeat schedule (which has "title" and "isweekly").
Json::Value InTheWay(const Json::Value& scratch) {
  Json::Value w(Json::objectValue);
  const bool repeat = jsonx::Get(scratch, "isweekly").isBool();
  w["repeat"] = repeat;
  w["title"] = jsonx::StrAt(scratch, repeat ? "title" : "event_name");
  w["channel_name"] = jsonx::StrAt(scratch, repeat ? "channel_name" : "channel");
  w["start_time"] = Json::Int64(jsonx::Int64At(scratch, "start_time"));
  w["duration"] = Json::Int64(jsonx::Int64At(scratch, "duration"));
  const int sid = jsonx::IntAt(scratch, repeat ? "id" : "service_id");
  w["id"] = chanid::Make(sid, jsonx::IntAt(scratch, "frequency")).text();
  return w;
}

}  // namespace

bool scheduleCheck(Json::Value& reply, const char* date) {
  if (RefusedWhileScanning(reply)) return false;
  int value = 0;
  if (!date || !ParamInt(date, &value) || value < 10000101 || value > 99991231 ||
      std::string(date).size() != 8) {
    SetErrno(reply, reply::kBadDate);
    return false;
  }
  struct tm tm {};
  tm.tm_year = value / 10000 - 1900;
  tm.tm_mon = value / 100 % 100 - 1;
  tm.tm_mday = value % 100;
  tm.tm_isdst = -1;
  const time_t dayStart = mktime(&tm);
  tm.tm_mday += 1;
  tm.tm_isdst = -1;
  const time_t dayEnd = mktime(&tm);

  DtvData data;
  if (!data.loadChannels(paths::ChannelsFile())) {
    SetErrno(reply, reply::kNoChannelList);
    return false;
  }
  const int64_t now = ClockNow();
  Json::Value list(Json::arrayValue);
  ScheduleFiles files;
  ScheduleLock lock;
  files.loadSchedule(paths::ScheduleFile());
  files.loadRepeatSchedules(paths::RepeatScheduleFile());
  bool parsedWhole = false;
  for (Json::ArrayIndex c = 0, n = jsonx::Size(data.channels); c < n; ++c) {
    const Json::Value& ch = data.channels[c];
    const Json::Value& id = jsonx::Get(ch, "id");
    const Json::Value& frequency = jsonx::Get(ch, "frequency");
    if (!id.isInt() || !frequency.isInt()) continue;
    GuideWindow guide;
    if (!GuideIndexRead(GuideFilePath(id.asInt(), frequency.asInt()), dayStart, dayEnd, &guide))
      continue;
    parsedWhole = parsedWhole || guide.parsedWhole;
    for (const Json::Value& ev : guide.events) {
      const int64_t s = jsonx::Int64At(ev, "start_time");
      const int64_t d = jsonx::Int64At(ev, "duration");
      if (ClockSum(s, d) < now) continue;  // ended: cannot be recorded anyway
      Json::Value scratch;
      if (!files.hasConflict(s, d, scratch)) continue;
      // Its own entry is no conflict: scheduling it again replaces it.
      const Json::Value& f = jsonx::Get(scratch, "frequency");
      if (jsonx::IntAt(scratch, "command") == 5 && jsonx::Int64At(scratch, "start_time") == s &&
          jsonx::IntAt(scratch, "service_id") == id.asInt() &&
          (!f.isInt() || f.asInt() == frequency.asInt()))
        continue;
      Json::Value item(Json::objectValue);
      item["id"] = chanid::Make(id.asInt(), frequency.asInt()).text();
      item["start_time"] = Json::Int64(s);
      item["with"] = InTheWay(scratch);
      list.append(std::move(item));
    }
  }
  if (parsedWhole) MemoryGiveBack();
  reply["data"] = std::move(list);
  return true;
}

}  // namespace orvodtv
