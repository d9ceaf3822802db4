// guide_path: where the programme guide of a channel lives.
//
// One file per channel in the guide directory, named "epg." followed by the
// channel's unique id ("<service id>@<frequency>"), as chanid::GuideFileName
// spells it for the grabbers and the media-centre server too.  The guide
// listing, the schedule actions and the schedule's addGuideEvent build the
// daemon's paths here.  The numbers are formatted by us, never copied
// from a request, so a request cannot steer the path out of the directory.
#pragma once

#include <string>

#include "platform/common/channel_id.h"
#include "platform/common/paths.h"

namespace orvodtv {

// "<guide dir>/epg.<serviceId>@<frequency>"
inline std::string GuideFilePath(int serviceId, int frequency) {
  return paths::GuideDir() + "/" + chanid::GuideFileName(chanid::Make(serviceId, frequency));
}

}  // namespace orvodtv
