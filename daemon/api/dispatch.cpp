// dispatch: the action table and the reply envelope.
//
// Names are matched exactly and in table order; each entry adapts the
// request's parameters to its handler's argument list.
#include "daemon/api/dispatch.h"

#include <cstring>

#include "daemon/api/actions.h"
#include "platform/common/jsonx.h"

namespace orvodtv {

namespace {

// Each entry holds the name, a captureless lambda that calls the handler with the reply document
// and the request's fields, and a null text writer; (void)req silences the unused parameter for
// handlers that take no arguments.
#define ACTION(name, call)                                                   \
  {                                                                        \
    name, [](Json::Value& reply, const ApiRequest& req) -> bool {          \
      (void)req;                                                           \
      return call;                                                         \
    },                                                                     \
        nullptr                                                            \
  }

// An action whose reply text is written directly; `call` is the document
// handler behind the same reply.
#define ACTION_TEXT(name, call, text)                                        \
  {                                                                        \
    name,                                                                  \
        [](Json::Value& reply, const ApiRequest& req) -> bool {            \
          (void)req;                                                       \
          return call;                                                     \
        },                                                                 \
        [](const ApiRequest& req) -> std::string {                         \
          (void)req;                                                       \
          return text;                                                     \
        }                                                                  \
  }

// The first exact name match wins; each field goes through .get(), so a missing parameter reaches
// the handler as null.
const ActionEntry kActions[] = {
    ACTION("dtv_channels", dtvChannels(reply)),
    ACTION("scan_start", scanStart(reply)),
    ACTION("scan_query", scanQuery(reply)),
    ACTION("scan_stop", scanStop(reply)),
    ACTION_TEXT("dtv_status", dtvStatus(reply), dtvStatusText()),
    ACTION("get_guide", getGuide(reply, req.service_id.get(), req.date.get())),
    ACTION("schedule_add", scheduleAdd(reply, req.service_id.get(), req.start_time.get(), req.uid.get())),
    ACTION("schedule_repeat_add",
        scheduleRepeatAdd(reply, req.service_id.get(), req.start_time.get(), req.uid.get(),
                          req.isweekly.get(), req.weekdaystatus.get(), req.end_date.get())),
    ACTION("schedule_repeat_edit",
        scheduleRepeatEdit(reply, req.service_id.get(), req.start_time.get(), req.uid.get(),
                           req.isweekly.get(), req.weekdaystatus.get(), req.end_date.get())),
    ACTION("schedule_list", scheduleList(reply)),
    ACTION("schedule_delete", scheduleDelete(reply, req.start_time.get(), req.channel_id.get(), req.uid.get())),
    ACTION("schedule_delete_passed", scheduleDeletePassed(reply)),
    ACTION("record_stop", recordStop(reply)),
    ACTION("broadcast_start", broadcastStart(reply, req.protocol.get(), req.service_id.get())),
    ACTION("broadcast_stop", broadcastStop(reply)),
    ACTION("broadcast_connect", broadcastConnect(reply, req.protocol.get())),
    ACTION("guide_state", guideState(reply)),
    ACTION("guide_update", guideUpdate(reply)),
    ACTION("schedule_check", scheduleCheck(reply, req.date.get())),
    ACTION("guide_search", guideSearch(reply, req.text.get(), req.service_id.get(), req.type.get())),
    ACTION("dtv_signal", dtvSignal(reply)),
};

#undef ACTION
#undef ACTION_TEXT

}  // namespace

// The count comes from the array's size, so it follows any entry added above; a null count pointer
// is allowed.
const ActionEntry* ActionTable(size_t* count) {
  if (count) *count = sizeof kActions / sizeof kActions[0];
  return kActions;
}

// Every reply built here is one compact JSON document followed by a newline.
std::string ReplyText(const Json::Value& document) { return jsonx::Compact(document) + "\n"; }

std::string dispatchAction(const ApiRequest& request) {
  Json::Value reply;  // null: an unknown action is answered "null"
  // A request without an action gets a document with errno and success false, unlike an unknown
  // name, which gets the null document.
  if (!request.action) {
    jsonx::Member(reply, "errno") = reply::kNoAction;
    jsonx::Member(reply, "success") = false;
    return ReplyText(reply);
  }
  for (const ActionEntry& entry : kActions) {
    if (strcmp(entry.name, request.action.get()) != 0) continue;
    // A direct text writer, when present, answers first; an empty text or a throw falls through to
    // the document handler, so the request still gets a reply of the same shape.
    if (entry.text) {
      try {
        std::string text = entry.text(request);
        if (!text.empty()) return text;
      } catch (...) {
        // no memory for the text: the document path answers as it can
      }
    }
    // Members a handler added before throwing stay in the reply next to success false.
    bool ok = false;
    try {
      ok = entry.handler(reply, request);
    } catch (...) {
      // Nothing a handler throws may leave the HTTP thread; it counts as a
      // failure like any other.
      ok = false;
    }
    // success is set after the handler returns, so it overrides any success member the handler
    // wrote; break ends the search at the first match.
    jsonx::Member(reply, "success") = ok;
    break;
  }
  // A matched document handler and no match at all both end in this same envelope writer, so a
  // failing dtvStatusText still yields a document reply.
  return ReplyText(reply);
}

}  // namespace orvodtv
