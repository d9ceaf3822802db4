// settings: the daemon's readers of the TV settings files.  Both files are
// read afresh at every use, so a change saved by the web front end takes
// effect without a restart; the daemon never writes them.
#include "daemon/core/settings.h"

#include <strings.h>

#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "platform/media/orvovidara.h"

RecordSettings LoadRecordSettings() {
  ORVOVideoOjson doc;
  doc.load(paths::RecordConfFile());  // a missing file leaves null: all defaults
  RecordSettings s;
  s.pre_recording = jsonx::IntAt(doc, "pre_recording", 10);
  s.post_recording = jsonx::IntAt(doc, "post_recording", 0);
  s.close_streaming = strcasecmp(jsonx::StrAt(doc, "closestreaming").c_str(), "yes") == 0;
  return s;
}

Json::Value LoadStreamSettings() {
  ORVOVideoOjson doc;
  doc.load(paths::StreamConfFile());
  return Json::Value(doc);
}
