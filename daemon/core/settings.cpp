// settings: the daemon's readers of the TV settings files.  Both files are
// read afresh at every use, so a change saved by the web front end takes
// effect without a restart; the daemon never writes them.
#include "daemon/core/settings.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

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

// Reads a settings file the web side writes into `doc`, with its status in
// `st`; false (and `doc` null) when it cannot be read or parsed.
bool settings_ReadPlain(const std::string& path, Json::Value* doc, struct stat* st) {
  *doc = Json::Value();
  std::string text;
  if (!fileio::ReadPlainFile(path, text, st) || !jsonx::Parse(text, *doc)) {
    *doc = Json::Value();
    return false;
  }
  return true;
}

}  // namespace

RecordSettings LoadRecordSettings() {
  Json::Value doc;
  struct stat st;
  settings_ReadPlain(paths::RecordConfFile(), &doc, &st);  // unreadable: null, all defaults
  RecordSettings s;
  s.pre_recording = settings_Margin(doc, "pre_recording", 10);
  s.post_recording = settings_Margin(doc, "post_recording", 0);
  s.close_streaming = strcasecmp(jsonx::StrAt(doc, "closestreaming").c_str(), "yes") == 0;
  return s;
}

Json::Value LoadStreamSettings(bool* root_only) {
  if (root_only) *root_only = false;
  Json::Value doc;
  struct stat st;
  if (!settings_ReadPlain(paths::StreamConfFile(), &doc, &st)) return Json::Value();
  if (root_only) *root_only = st.st_uid == 0 && (st.st_mode & 022) == 0;
  return doc;
}

bool LiveSegmentDirOf(const std::string& temppath, std::string* dir) {
  std::string named = temppath;
  while (named.size() > 1 && named.back() == '/') named.pop_back();
  if (named.empty() || named[0] != '/') return false;
  char* real = realpath(named.c_str(), nullptr);
  if (!real) return false;
  const std::string resolved(real);
  free(real);
  // Named as it resolves: a "..", a "." or a link on the way is refused
  // rather than followed, so what is checked is what the player writes.
  if (resolved != named) return false;
  char* base_real = realpath(paths::LiveSegmentDir().c_str(), nullptr);
  if (!base_real) return false;
  const std::string base(base_real);
  free(base_real);
  if (resolved != base && resolved.compare(0, base.size() + 1, base + "/") != 0) return false;
  struct stat st;
  if (lstat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *dir = resolved;
  return true;
}

bool PlaylistUrlAcceptable(const std::string& url) {
  if (url.empty() || url.size() > 4095) return false;
  if (url.compare(0, 7, "http://") != 0 && url.compare(0, 8, "https://") != 0 && url[0] != '/')
    return false;
  // No comma, brace, quote, backslash or blank (each ends or opens a chain
  // option) and no control character (a line break adds playlist lines).
  static const char kUrlPunct[] = "-._~:/?#[]@!$&()*+;=%";
  for (char ch : url) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || !(isalnum(c) || (c != 0 && strchr(kUrlPunct, c)))) return false;
  }
  return true;
}

}  // namespace orvodtv
