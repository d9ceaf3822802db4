// guide_actions: the read-only guide and channel actions of the HTTP API
// (get_guide, dtv_channels).
//
// get_guide lists one local calendar day of a channel's guide file and marks
// each programme with what the daemon knows of it: ended, on air on the
// streamed channel, or the status of the recording scheduled for it.  The
// day's events come from guide_index, which parses a guide file once and
// afterwards reads only the asked day's part of it.  Reading the schedule
// may make nextEvent mark ended entries or create a due repeat occurrence,
// so that part runs under ScheduleLock like every other schedule edit.
#include <ctime>
#include <string>

#include "daemon/api/action_common.h"
#include "daemon/api/actions.h"
#include "daemon/api/guide_index.h"
#include "daemon/core/memory.h"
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

// A date parameter: exactly eight decimal digits, year, month, day.  The
// calendar conversion later normalises an impossible day (20120230 is the
// first of March), as clients of the guide have always seen it.
bool ParseGuideDate(const char* text, int* year, int* month, int* day) {
  if (!text) return false;
  int value = 0;
  for (int i = 0; i < 8; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  if (text[8] != '\0' || value == 0) return false;
  *year = value / 10000;
  *month = value / 100 % 100;
  *day = value % 100;
  return true;
}

// Local midnight at the start of the given calendar day (normalised by the
// conversion).  The daylight-saving state is that of the day itself, so a
// day in summer asked for in winter still starts at its own midnight.
time_t LocalMidnight(int year, int month, int day) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

time_t TodayMidnight(time_t now) {
  struct tm tm {};
  localtime_r(&now, &tm);
  return LocalMidnight(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

bool getGuide(Json::Value& reply, const char* service_id, const char* date) {
  DaemonState& st = State();
  if (RefusedWhileScanning(reply)) return false;
  int sid = 0, freq = 0;
  if (!ParamUniqueId(service_id, &sid, &freq) || sid == 0) {
    SetErrno(reply, reply::kBadServiceId);
    return false;
  }
  int year = 0, month = 0, day = 0;
  if (!ParseGuideDate(date, &year, &month, &day)) {
    SetErrno(reply, reply::kBadDate);
    return false;
  }

  time_t now = ClockNow();
  time_t dayStart = LocalMidnight(year, month, day);
  time_t dayEnd = LocalMidnight(year, month, day + 1);  // 23 or 25 hours on a switch day

  GuideWindow guide;
  const bool loaded = GuideIndexRead(GuideFilePath(sid, freq), dayStart, dayEnd, &guide);
  // A guide of weeks parsed whole is megabytes of document, freed by now.
  if (guide.parsedWhole) MemoryGiveBack();
  if (!loaded) {
    SetErrno(reply, reply::kNoGuide);
    return false;
  }

  DtvData data;
  Json::Value list(Json::arrayValue);
  {
    ScheduleLock lock;
    data.loadSchedule(paths::ScheduleFile());
    // nextEvent reloads the schedule and may write it; ask it once at most.
    bool nextAsked = false, nextFound = false;
    Json::Value next;

    for (const Json::Value& ev : guide.events) {
      int64_t s = jsonx::Int64At(ev, "start_time");
      int64_t duration = jsonx::Int64At(ev, "duration");
      const int64_t e = ClockSum(s, duration);  // guide files come from outside

      int status = 0;
      if (e < now) {
        status = 1;  // ended
      } else if (s <= now && now < e) {  // on air
        if ((st.state & STATE_STREAMING) && st.streamed_channel_id == sid &&
            st.streamed_frequency == freq) {
          status = 2;
        } else {
          if (!nextAsked) {
            nextFound = data.nextEvent(next);
            nextAsked = true;
          }
          const Json::Value& nf = jsonx::Get(next, "frequency");
          if (nextFound && jsonx::Int64At(next, "start_time") == s &&
              jsonx::IntAt(next, "service_id") == sid && (!nf.isInt() || nf.asInt() == freq))
            status = jsonx::IntAt(next, "status");
        }
      } else if (data.scheduleLoaded) {  // later, or ending exactly now
        status = data.eventStatus(s, sid, freq);
      }

      Json::Value item(Json::objectValue);
      item["status"] = status;
      item["duration"] = Json::Int64(duration);
      item["start_time"] = Json::Int64(s);
      item["finalprogram"] = jsonx::Get(ev, "finalprogram");
      item["title"] = jsonx::StrAt(ev, "event_name");
      item["description"] = jsonx::StrAt(ev, "text_name");
      list.append(std::move(item));
    }
  }
  reply["data"] = std::move(list);
  // Days of guide left, today included; negative for a guide without events.
  reply["remain_days"] = Json::Int64((guide.last - TodayMidnight(now)) / 86400 + 1);
  return true;
}

bool dtvChannels(Json::Value& reply) {
  if (RefusedWhileScanning(reply)) return false;
  DtvData data;
  if (!data.loadChannels(paths::ChannelsFile())) {
    SetErrno(reply, reply::kNoChannelList);
    return false;
  }
  Json::Value list;  // stays null when no channel qualifies
  for (Json::ArrayIndex i = 0, n = jsonx::Size(data.channels); i < n; ++i) {
    const Json::Value& ch = data.channels[i];
    const Json::Value& id = jsonx::Get(ch, "id");
    const Json::Value& frequency = jsonx::Get(ch, "frequency");
    if (!id.isInt() || !frequency.isInt()) continue;
    std::string title = jsonx::StrAt(ch, "title");
    if (title.compare(0, 7, "Unknown") == 0) title = "Unknown";
    Json::Value item(Json::objectValue);
    item["title"] = title;
    item["id"] = chanid::Make(id.asInt(), frequency.asInt()).text();
    // The broadcaster's channel number, where the scan wrote one.
    const Json::Value& number = jsonx::Get(ch, "number");
    if (jsonx::IsInt(number)) item["number"] = number;
    jsonx::Append(list, item);
  }
  reply["data"] = std::move(list);
  return true;
}

}  // namespace orvodtv
