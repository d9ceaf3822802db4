// dispatch: routes a collected request to its action handler by the
// "action" parameter and writes the reply envelope.
//
// Envelope: the handler's document plus "success" (its verdict), written
// compactly with sorted keys and one line feed.  A request without action
// gets {"errno":401,"success":false}; an action name that is not in the
// table (exact, case-sensitive match) gets "null".
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>

#include "daemon/api/http.h"
#include "platform/common/vocabulary.h"

namespace orvodtv {

// Reply codes set by the request layer itself.

// Runs one action; adds its members to `reply` and returns its verdict.
using ActionHandler = bool (*)(Json::Value& reply, const ApiRequest& request);

// Writes an action's whole reply text, envelope included, without a
// document; for actions polled often.  An empty text falls back to the
// handler.
using ActionText = std::string (*)(const ApiRequest& request);

struct ActionEntry {
  const char* name;
  ActionHandler handler;
  ActionText text;  // null for most actions
};

// The action table in matching order; `count` receives its length.
const ActionEntry* ActionTable(size_t* count);

// The reply text for one request.  Never fails and never throws; a reply
// is sent whole, however long.
std::string dispatchAction(const ApiRequest& request);

// The reply text of a document: compact JSON and a line feed.
std::string ReplyText(const Json::Value& document);

}  // namespace orvodtv
