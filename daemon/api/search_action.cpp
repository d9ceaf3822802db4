// search_action: "guide_search", programmes of the whole guide by words of
// their title or description (guide_search keeps the index), each with the
// status the schedule gives it, as get_guide marks a programme.
//
// Parameters: "text" (the words), optionally "service_id" (one channel) and
// "type" (a content category, 1-15 as the broadcast's content descriptor
// numbers them).  Programmes that have ended are left out.
#include <cstdio>

#include "daemon/api/action_common.h"
#include "daemon/api/actions.h"
#include "daemon/api/guide_search.h"
#include "daemon/schedule/data.h"
#include "daemon/schedule/schedule_lock.h"
#include "platform/common/channel_id.h"
#include "platform/common/clock.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace orvodtv {

namespace {

constexpr size_t kMaxHits = 200;

}  // namespace

bool guideSearch(Json::Value& reply, const char* text, const char* service_id, const char* type) {
  if (RefusedWhileScanning(reply)) return false;
  GuideQuery query;
  if (!text) {
    SetErrno(reply, reply::kBadText);
    return false;
  }
  query.text = text;
  if (type) {
    if (!ParamInt(type, &query.category) || query.category < 0 || query.category > 15) {
      SetErrno(reply, reply::kBadCategory);
      return false;
    }
  }
  int onlySid = 0, onlyFreq = 0;
  if (service_id && (!ParamUniqueId(service_id, &onlySid, &onlyFreq) || onlySid == 0)) {
    SetErrno(reply, reply::kBadServiceId);
    return false;
  }

  DtvData data;
  if (!data.loadChannels(paths::ChannelsFile())) {
    SetErrno(reply, reply::kNoChannelList);
    return false;
  }
  std::vector<std::pair<int, int>> channels;
  for (Json::ArrayIndex i = 0, n = jsonx::Size(data.channels); i < n; ++i) {
    const Json::Value& ch = data.channels[i];
    const Json::Value& id = jsonx::Get(ch, "id");
    const Json::Value& frequency = jsonx::Get(ch, "frequency");
    if (!id.isInt() || !frequency.isInt()) continue;
    if (onlySid && (id.asInt() != onlySid || frequency.asInt() != onlyFreq)) continue;
    channels.emplace_back(id.asInt(), frequency.asInt());
  }

  query.from = ClockNow();
  query.limit = kMaxHits;
  std::vector<GuideHit> hits;
  size_t total = 0;
  GuideSearch(channels, query, &hits, &total);

  Json::Value list(Json::arrayValue);
  {
    // Only read: the status of a scheduled programme, as get_guide gives it
    // for one that has not begun.
    ScheduleLock lock;
    data.loadSchedule(paths::ScheduleFile());
    for (const GuideHit& h : hits) {
      Json::Value item(Json::objectValue);
      item["id"] = chanid::Make(h.serviceId, h.frequency).text();
      item["start_time"] = Json::Int64(h.start);
      item["duration"] = Json::Int64(h.duration);
      item["title"] = h.title;
      item["description"] = h.description;
      item["category"] = h.category;
      item["status"] = data.scheduleLoaded ? data.eventStatus(h.start, h.serviceId, h.frequency) : 0;
      list.append(std::move(item));
    }
  }
  reply["data"] = std::move(list);
  reply["total"] = Json::UInt64(total);
  return true;
}

}  // namespace orvodtv
