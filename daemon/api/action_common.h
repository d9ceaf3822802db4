// action_common: what the action handlers share - strict reading of the raw
// request parameters, the fresh dongle probe, and the reply codes they set.
//
// Every parameter comes from a local client but is still treated as hostile:
// a text is a number only when all of it is one and it fits, a unique id only
// when the platform splitter reads all of it.  Nothing here throws.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/common/vocabulary.h"

namespace orvodtv {

// A decimal integer: optional leading blanks, an optional sign, at least one
// digit and nothing after them; false when the text is missing, has anything
// else in it, or does not fit.
bool ParamInt64(const char* text, int64_t* out);
bool ParamInt(const char* text, int* out);

// The items of a comma list, empty items (",,") left out.  Re-entrant; a
// missing text gives no items.
std::vector<std::string> ParamList(const char* text);

// A channel unique id "<service id>@<frequency>" read whole by the platform
// splitter.  False (and 0, 0) when missing or when the splitter refuses it.
bool ParamUniqueId(const char* text, int* serviceId, int* frequency);

// Sets "errno" of the reply.
inline void SetErrno(Json::Value& reply, int code) { reply["errno"] = code; }

// While a scan rebuilds the channel list, actions that read or change
// channels, guides or the schedule are refused: 504 in "errno", and true.
bool RefusedWhileScanning(Json::Value& reply);

}  // namespace orvodtv
