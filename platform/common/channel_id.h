// channel_id: a channel's identity, "<service id>@<frequency in Hz>".
//
// The same service id is sent on several multiplexes (regional variants of
// one programme), so a channel is its service id together with the
// frequency it was scanned on.  The daemon's guide and schedule files, the
// web API's "id" and "service_id" values, the guide file names and the
// media-centre interfaces all spell it this way; this module is the one
// place that writes and reads that spelling.
//
// Reading is the platform library's (ORVOVidara's splitter is built on it):
// both halves whole decimal ints, an optional sign allowed, nothing else —
// no space, no hex, nothing after the frequency.  A negative service id
// reads, and then names no channel of any list.
#pragma once

#include <string>

namespace chanid {

struct ChannelId {
  int service_id = 0;
  int frequency = 0;  // Hz; 0 only where a caller allows "any frequency"

  std::string text() const;  // "<service id>@<frequency>"
  bool operator==(const ChannelId& o) const {
    return service_id == o.service_id && frequency == o.frequency;
  }
  bool operator!=(const ChannelId& o) const { return !(*this == o); }
  bool operator<(const ChannelId& o) const {
    return service_id != o.service_id ? service_id < o.service_id : frequency < o.frequency;
  }
};

// The files and lists the ids come from keep both numbers as JSON or text
// integers that fit an int when they are valid at all.
inline ChannelId Make(long long service_id, long long frequency) {
  return ChannelId{static_cast<int>(service_id), static_cast<int>(frequency)};
}

// "<sid>@<freq>" -> id; false (and `out` untouched) on anything else.
bool Parse(const std::string& text, ChannelId* out);

// Web requests may name a service without its frequency ("1537"): such a
// value reads with frequency 0, which the callers take as "any".
bool ParseServiceOrId(const std::string& text, ChannelId* out);

// One half of an id: a whole decimal int, with an optional sign.
bool ParseNumber(const char* begin, const char* end, int* out);

// The guide file of a channel is "epg." followed by its id; the grabbers
// write it, the daemon, the web API and the media-centre server read it.
std::string GuideFileName(const ChannelId& id);

}  // namespace chanid
