// dispatch: the action table and the reply envelope.
//
// To make an action available, change its OFF to ON once its handler is
// linked into the daemon; an OFF entry answers like an unknown action.
#include "daemon/api/dispatch.h"

#include <cstring>

#include "daemon/api/actions.h"
#include "platform/common/jsonx.h"

namespace {

#define ON(name, call)                                                     \
  {                                                                        \
    name, [](Json::Value& reply, const ApiRequest& req) -> bool {          \
      (void)req;                                                           \
      return call;                                                         \
    }                                                                      \
  }
#define OFF(name, call) \
  { name, nullptr }

const ActionEntry kActions[] = {
    OFF("dtv_channels", dtvChannels(reply)),
    OFF("scan_start", scanStart(reply)),
    OFF("scan_query", scanQuery(reply)),
    OFF("scan_stop", scanStop(reply)),
    OFF("dtv_status", dtvStatus(reply)),
    OFF("get_guide", getGuide(reply, req.service_id.get(), req.date.get())),
    OFF("schedule_add", scheduleAdd(reply, req.service_id.get(), req.start_time.get(), req.uid.get())),
    OFF("schedule_repeat_add",
        scheduleRepeatAdd(reply, req.service_id.get(), req.start_time.get(), req.uid.get(),
                          req.isweekly.get(), req.weekdaystatus.get(), req.end_date.get())),
    OFF("schedule_repeat_edit",
        scheduleRepeatEdit(reply, req.service_id.get(), req.start_time.get(), req.uid.get(),
                           req.isweekly.get(), req.weekdaystatus.get(), req.end_date.get())),
    OFF("schedule_list", scheduleList(reply)),
    OFF("schedule_delete", scheduleDelete(reply, req.start_time.get(), req.channel_id.get())),
    OFF("schedule_delete_passed", scheduleDeletePassed(reply)),
    OFF("record_stop", recordStop(reply)),
    OFF("broadcast_start", broadcastStart(reply, req.protocol.get())),
    OFF("broadcast_stop", broadcastStop(reply)),
    OFF("broadcast_connect", broadcastConnect(reply, req.protocol.get())),
};

#undef ON
#undef OFF

}  // namespace

const ActionEntry* ActionTable(size_t* count) {
  if (count) *count = sizeof kActions / sizeof kActions[0];
  return kActions;
}

std::string ReplyText(const Json::Value& document) { return jsonx::Compact(document) + "\n"; }

std::string dispatchAction(const ApiRequest& request) {
  Json::Value reply;  // null: an unknown action is answered "null"
  if (!request.action) {
    jsonx::Member(reply, "errno") = REPLY_NO_ACTION;
    jsonx::Member(reply, "success") = false;
    return ReplyText(reply);
  }
  for (const ActionEntry& entry : kActions) {
    if (strcmp(entry.name, request.action.get()) != 0) continue;
    if (!entry.handler) break;
    bool ok = false;
    try {
      ok = entry.handler(reply, request);
    } catch (...) {
      // Nothing a handler throws may leave the HTTP thread; it counts as a
      // failure like any other.
      ok = false;
    }
    jsonx::Member(reply, "success") = ok;
    break;
  }
  return ReplyText(reply);
}
