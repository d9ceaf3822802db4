// guide_path: where the programme guide of a channel lives.
//
// One file per channel in the guide directory, named "epg." followed by the
// channel's unique id ("<service id>@<frequency>").  The guide listing, the
// schedule actions and the schedule's addGuideEvent all build the name here,
// so the naming exists once.  The numbers are formatted by us, never copied
// from a request, so a request cannot steer the path out of the directory.
#pragma once

#include <string>

#include "platform/common/paths.h"

// "<guide dir>/epg.<serviceId>@<frequency>"
inline std::string GuideFilePath(int serviceId, int frequency) {
  return paths::GuideDir() + "/epg." + std::to_string(serviceId) + "@" +
         std::to_string(frequency);
}
