// guide: the virtual broadcaster's programme guide, as the grabber stores it.
//
// Every day starts at local midnight with the first programme of the
// service's pattern; the pattern repeats until midnight, where the last
// programme is cut short.  A day's guide therefore depends on its date alone,
// so guide updates on different days agree about the programmes they share
// (recordings scheduled from an older guide still meet their programme).
#pragma once

#include <json/json.h>

#include <ctime>

#include "receiver/virtual/adapter.h"

namespace vdvb {

// The guide file document of one channel: {"unique_id": "<sid>@<freq>",
// "eventdata": [ {start_time, duration, event_name, text_name, finalprogram,
// event_id, content (when the programme has kinds)}, ... ]} covering `days` local days from the day of `now`.
// `service_id` and `frequency` are the channel list's (the guide is keyed by
// them, not by the adapter's own frequency).
Json::Value GuideDocument(const Adapter& a, const Service& s, int service_id, int frequency,
                          time_t now, int days);

// Guide file name of a channel: "epg.<sid>@<freq>".
std::string GuideFileName(int service_id, int frequency);

}  // namespace vdvb
