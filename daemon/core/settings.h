// settings: the daemon's readers of record.conf and stream.conf, read afresh
// at every use, with the daemon's defaults for missing or mistyped members.
#pragma once

#include <json/json.h>

namespace orvodtv {

// The two margins are read into 0 to 86400 seconds: a negative margin counts
// as none, a longer one as a day.
struct RecordSettings {
  int pre_recording = 10;     // seconds an event starts early
  int post_recording = 0;     // seconds a recording runs on
  bool close_streaming = false;  // "closestreaming" is "yes" (any case)
};

RecordSettings LoadRecordSettings();

// The stream settings document (null when missing or unreadable); members
// are read with jsonx at the call site.
Json::Value LoadStreamSettings();

}  // namespace orvodtv
