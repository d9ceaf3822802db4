// settings: the daemon's readers of record.conf and stream.conf, read afresh
// at every use, with the daemon's defaults for missing or mistyped members.
#pragma once

#include <json/json.h>

#include <string>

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
// are read with jsonx at the call site.  The file is read only when it is a
// plain file reached without a link.  `root_only`, when given, says whether
// only root can have written it (owned by root, writable by no one else):
// members that choose what the daemon runs are taken from such a file only.
Json::Value LoadStreamSettings(bool* root_only = nullptr);

// The segment directory that "temppath" names, in `dir`.  The daemon writes
// into and empties that directory as root, so it must be the package's
// segment directory or one below it, named in its resolved form (no ".", no
// "..", no link on the way, the directory existing).  False otherwise.
bool LiveSegmentDirOf(const std::string& temppath, std::string* dir);

// Whether "M3U8URL" can stand in the live chain as it is: an http(s) URL or
// an absolute path of URL characters, none of which ends a chain option or
// starts a new line of the playlist.
bool PlaylistUrlAcceptable(const std::string& url);

}  // namespace orvodtv
