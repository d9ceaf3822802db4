// list_cache: the parse cache of a schedule list (DtvData::schedule).  See
// list_cache.cpp for how a reload avoids parsing unchanged bytes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/media/orvovidara.h"

namespace orvodtv {

namespace sched {

// The bytes a schedule document was parsed from and that parse's verdict.
// Parsing dominates a reload (a 1,000-entry list takes milliseconds, reading
// it a fraction of that), and the main loop reloads an unchanged list on
// every iteration.
struct ScheduleListCache {
  bool cached = false;
  bool loaded = false;
  std::string text;
};

struct ListCache {
  // Reloads `schedule` from `path` as LoadScheduleList does, except that
  // bytes equal to those of the last parse (in `cache`) are not parsed
  // again, and bytes that differ from them in a run of entries only have
  // those entries parsed.  Touches no loaded flag.  Takes ScheduleLock for
  // the read and the parse, so no writer of ours changes the file between
  // the two.
  static bool Reload(ORVOVideoOjson& schedule, ScheduleListCache& cache, const std::string& path);
  // Must be called before `schedule` is changed in memory: the document
  // then no longer matches any bytes on disk.
  static void Forget(ScheduleListCache& cache) { cache.cached = false; }
  // How many reloads parsed only the changed entries; for tests.
  static uint64_t Splices();
};

}  // namespace sched

}  // namespace orvodtv
