// entry: one entry of the schedule list, by name.
//
// The schedule list (dtv_schedule.json) is read by the daemon, the web
// programs and the appliance's media application, so its member names are
// a file format: they are spelled here once, with the typed readers the
// schedule code uses and the builder of the one entry the daemon writes on
// its own behalf, the planned guide update (tests build theirs here too, so
// a changed entry cannot leave a hand-made copy behind).  Readers are
// tolerant: a missing or mistyped member reads as 0.
#pragma once

#include <json/json.h>

#include <cstdint>

#include "daemon/core/commands.h"
#include "platform/common/jsonx.h"
#include "platform/common/vocabulary.h"

namespace orvodtv {

namespace sched {

namespace key {
inline constexpr char kStartTime[] = "start_time";
inline constexpr char kDuration[] = "duration";
inline constexpr char kCommand[] = "command";  // a DaemonCommand
inline constexpr char kStatus[] = "status";    // an event_status
inline constexpr char kServiceId[] = "service_id";
inline constexpr char kFrequency[] = "frequency";  // absent in entries older than it
inline constexpr char kChannel[] = "channel";      // the channel's title
inline constexpr char kEventId[] = "event_id";
inline constexpr char kEventName[] = "event_name";
inline constexpr char kTextName[] = "text_name";
inline constexpr char kUid[] = "uid";  // who scheduled it
inline constexpr char kFinalProgram[] = "finalprogram";
// The recording's file, written when it starts: the web page finds a
// recording to play or download through its entry, never by a path it sends.
inline constexpr char kFilePath[] = "filepath";
}  // namespace key

inline int64_t StartOf(const Json::Value& e) { return jsonx::Int64At(e, key::kStartTime); }
inline int64_t DurationOf(const Json::Value& e) { return jsonx::Int64At(e, key::kDuration); }
inline int CommandOf(const Json::Value& e) { return jsonx::IntAt(e, key::kCommand); }
inline int StatusOf(const Json::Value& e) { return jsonx::IntAt(e, key::kStatus); }
inline int ServiceIdOf(const Json::Value& e) { return jsonx::IntAt(e, key::kServiceId); }
inline bool IsGuideUpdate(const Json::Value& e) { return CommandOf(e) == CMD_GUIDE_UPDATE; }

// A guide update holds the tuner for this long in the plan: other entries
// are kept out of its window and it is kept out of theirs.
constexpr int64_t kGuideUpdateLength = 1800;

// The planned guide update's entry, starting at `start`.
inline Json::Value GuideUpdateEntry(int64_t start) {
  Json::Value e(Json::objectValue);
  e[key::kStartTime] = Json::Int64(start);
  e[key::kCommand] = CMD_GUIDE_UPDATE;
  e[key::kChannel] = "";
  e[key::kDuration] = Json::Int64(kGuideUpdateLength);
  e[key::kEventId] = 0;
  e[key::kEventName] = "";
  e[key::kServiceId] = 0;
  e[key::kStatus] = event_status::kGuideUpdate;
  e[key::kTextName] = " ";
  return e;
}

}  // namespace sched

}  // namespace orvodtv
