// settings: the daemon's readers of the TV settings files.  Both files are
// read afresh at every use, so a change saved by the web front end takes
// effect without a restart; the daemon never writes them.
#include "daemon/core/settings.h"

#include <strings.h>

#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "platform/media/orvovidara.h"

namespace orvodtv {

namespace {

// The settings page stores whatever number it is given.  A margin beyond a
// day is no margin any more (a recording that starts weeks early never
// starts at all), and a bounded value keeps every sum of times it enters
// far from overflowing.
constexpr int kMaxMargin = 86400;

int settings_Margin(const Json::Value& doc, const char* key, int def) {
  const int v = jsonx::IntAt(doc, key, def);
  return v < 0 ? 0 : v > kMaxMargin ? kMaxMargin : v;
}

}  // namespace

RecordSettings LoadRecordSettings() {
  ORVOVideoOjson doc;
  doc.load(paths::RecordConfFile());  // a missing file leaves null: all defaults
  RecordSettings s;
  s.pre_recording = settings_Margin(doc, "pre_recording", 10);
  s.post_recording = settings_Margin(doc, "post_recording", 0);
  s.close_streaming = strcasecmp(jsonx::StrAt(doc, "closestreaming").c_str(), "yes") == 0;
  return s;
}

Json::Value LoadStreamSettings() {
  ORVOVideoOjson doc;
  doc.load(paths::StreamConfFile());
  return Json::Value(doc);
}

}  // namespace orvodtv
