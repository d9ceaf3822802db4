// actions: the action handlers of the HTTP API.  Each receives the reply
// document, to which it may add members, and its request parameters (null
// when missing); it returns its verdict, which becomes "success".  A handler
// that fails sets "errno" before returning false.
#pragma once

#include <json/json.h>

#include <string>

namespace orvodtv {

bool dtvChannels(Json::Value& reply);
bool scanStart(Json::Value& reply);
bool scanQuery(Json::Value& reply);
bool scanStop(Json::Value& reply);
bool dtvStatus(Json::Value& reply);
// "signal": the figures of the program holding the tuner (see the receiver's
// status file), null when none holds it.
bool dtvSignal(Json::Value& reply);
// dtv_status's whole reply text, envelope included, as dispatch would write
// dtvStatus's document; empty only if it could not be written.
std::string dtvStatusText();
bool getGuide(Json::Value& reply, const char* service_id, const char* date);
bool scheduleAdd(Json::Value& reply, const char* service_id, const char* start_time,
                 const char* uid);
bool scheduleRepeatAdd(Json::Value& reply, const char* service_id, const char* start_time,
                       const char* uid, const char* isweekly, const char* weekdaystatus,
                       const char* end_date);
bool scheduleRepeatEdit(Json::Value& reply, const char* service_id, const char* start_time,
                        const char* uid, const char* isweekly, const char* weekdaystatus,
                        const char* end_date);
bool scheduleList(Json::Value& reply);
// With `uid` (the web programs send a plain user's), only entries scheduled
// with that uid are deleted: what the web program checked before forwarding
// still holds when another request changed the list in between.
bool scheduleDelete(Json::Value& reply, const char* start_time, const char* channel_id,
                    const char* uid = nullptr);
bool scheduleDeletePassed(Json::Value& reply);
bool recordStop(Json::Value& reply);
// `service_id` (may be null): a channel key that takes the place of the
// stream settings' channel for this start.
bool broadcastStart(Json::Value& reply, const char* protocol, const char* service_id = nullptr);
bool broadcastStop(Json::Value& reply);
bool broadcastConnect(Json::Value& reply, const char* protocol);
// The guide update's state (updating, next_update, channels, guides,
// guide_time) and "update the guide now" (its entry made due).
bool guideState(Json::Value& reply);
bool guideUpdate(Json::Value& reply);
// Programmes of the whole guide whose title or description holds every word
// of `text`; `service_id` and `type` (category 1-15) narrow it (null: all).
bool guideSearch(Json::Value& reply, const char* text, const char* service_id, const char* type);
// The programmes of a day (every channel) that schedule_add would refuse as
// overlapping, each with the recording in the way.
bool scheduleCheck(Json::Value& reply, const char* date);

}  // namespace orvodtv
