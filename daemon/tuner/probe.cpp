// probe: the stream video probe and its cache.  See probe.h.
#include "daemon/tuner/probe.h"

#include <cstring>
#include <string>

#include "platform/common/clock.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "platform/media/orvovidara.h"

namespace orvodtv {

// Reads the report line by line; only lines holding "Video" count, and the search starts at that
// word. A line that has "h264" after "Video" sets the flag even when no size follows. The first
// whitespace-separated piece that scans as two positive numbers sets the size and ends the read,
// so later lines are never seen. For example, "Stream #0:0: Video: h264 (High), yuv420p, 1920x1080
// [SAR 1:1]" gives h264, 1920 and 1080.
ProbeFacts ParseProbeOutput(FILE* report) {
  ProbeFacts f;
  char line[1024];
  while (fgets(line, sizeof line, report)) {
    const char* video = strstr(line, "Video");
    if (!video) continue;
    if (strstr(video, "h264")) f.h264 = true;
    std::string rest(video);
    size_t pos = 0;
    while (pos < rest.size()) {
      size_t end = rest.find_first_of(" \t\r\n", pos);
      if (end == std::string::npos) end = rest.size();
      std::string piece = rest.substr(pos, end - pos);
      // Stepping past the delimiter means runs of blanks produce empty pieces, which the check
      // below skips.
      pos = end + 1;
      int w = 0, h = 0;
      // Codec tags such as "0x001B)" also read as "<n>x<n>"; a size has two
      // positive numbers, so those are passed over.
      if (!piece.empty() && sscanf(piece.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
        f.width = w;
        f.height = h;
        return f;
      }
    }
  }
  return f;
}

// Returns the first matching entry only. A caller frequency of 0, or an entry without an integer
// frequency, matches on service_id alone.
int ProbeCacheFind(const Json::Value& cache, int service_id, int frequency) {
  for (Json::ArrayIndex i = 0; i < jsonx::Size(cache); ++i) {
    const Json::Value& e = jsonx::At(cache, i);
    const Json::Value& sid = jsonx::Get(e, "service_id");
    if (!jsonx::IsInt(sid) || jsonx::Int(sid) != service_id) continue;
    const Json::Value& f = jsonx::Get(e, "frequency");
    if (frequency == 0 || !jsonx::IsInt(f) || jsonx::Int(f) == frequency)
      return static_cast<int>(i);
  }
  return -1;
}

bool ProbeCacheStore(Json::Value& cache, int service_id, int frequency, const ProbeFacts& facts,
                     time_t now) {
  if (facts.width < 1 || facts.height < 1) return false;
  if (!cache.isArray()) cache = Json::Value(Json::arrayValue);
  int idx = ProbeCacheFind(cache, service_id, frequency);
  Json::Value fresh(Json::objectValue);
  // `e` is either the found entry, updated in place, or the local `fresh`. `fresh` is copied into
  // the array only after its fields are filled.
  Json::Value& e = idx >= 0 ? cache[static_cast<Json::ArrayIndex>(idx)] : fresh;
  if (idx < 0) {
    e["service_id"] = service_id;
    e["frequency"] = frequency;
  }
  e["width"] = facts.width;
  e["height"] = facts.height;
  e["ish264"] = facts.h264;
  e["mtime"] = static_cast<Json::Int64>(now);
  if (idx < 0) cache.append(fresh);
  return true;
}

void ProbeStreamVideo(int service_id, int frequency) {
  time_t now = ClockNow();
  const std::string path = paths::VideoInfoFile();
  ORVOVideoOjson cache;
  // A missing or unreadable file starts an empty list, so the probe still runs and the save
  // rewrites the file.
  if (!cache.load(path) || !cache.isArray()) cache = Json::Value(Json::arrayValue);

  int idx = ProbeCacheFind(cache, service_id, frequency);
  if (idx >= 0) {
    const Json::Value& mtime =
        jsonx::Get(jsonx::At(cache, static_cast<Json::ArrayIndex>(idx)), "mtime");
    // Skips the probe while the entry is younger than PROBE_CACHE_SECONDS. For example, an age of
    // 1000000 seconds is under 1209600.
    if (jsonx::IsInt64(mtime) && now - jsonx::Int64(mtime) < PROBE_CACHE_SECONDS) return;
  }

  char cmd[512];
  // ffmpeg writes its stream report to stderr, and popen reads only stdout, hence "2>&1".
  snprintf(cmd, sizeof cmd, "ffmpeg -i  http://127.0.0.126:%d 2>&1", service_id);
  FILE* p = popen(cmd, "re");
  if (!p) return;
  ProbeFacts facts = ParseProbeOutput(p);
  pclose(p);

  if (!ProbeCacheStore(cache, service_id, frequency, facts, now)) return;
  cache.saveas(path);
}

}  // namespace orvodtv
