// data: loading the daemon's data files into DtvData and ScheduleFiles, and
// the per-entry operations on the schedule list (find, set status, delete).
//
// Every search is a linear scan from the first element; blank entries ({})
// read as start time 0 and so never match a real start time.
#include "daemon/schedule/data.h"

#include <sys/stat.h>

#include <cstdio>

#include "daemon/core/log.h"
#include "daemon/schedule/internal.h"
#include "daemon/schedule/schedule_lock.h"
#include "platform/common/clock.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace orvodtv {

#define LOG_UNIT "data"

namespace sched {

// Rejects the whole document when any element is not an object, so [{...}, 5] fails at index 1.
// The document is then reset to null, and callers see no entries.
bool CheckScheduleList(Json::Value& doc, const std::string& path) {
  bool ok = doc.isArray();
  for (Json::ArrayIndex i = 0; ok && i < doc.size(); ++i) ok = doc[i].isObject();
  if (!ok) {
    LOG("schedule list %s is not a list of entries, ignored", path.c_str());
    doc = Json::Value();
  }
  return ok;
}

bool LoadScheduleList(ORVOVideoOjson& doc, const std::string& path) {
  if (!doc.load(path)) return false;
  return CheckScheduleList(doc, path);
}

// Separates a list that exists but failed to load (non-empty file) from one that is missing or
// empty. Both of those give false.
bool UnreadableListPresent(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// A non-array is never written, so a rejected document cannot replace the file. Blank entries are
// removed before every write.
bool SaveScheduleList(ORVOVideoOjson& doc) {
  if (!doc.isArray()) return false;
  DropBlanks(doc);
  return doc.save();
}

// The first pass only counts blanks, so a list with none is left untouched and reports false.
// Otherwise the kept elements are moved into a new array: [{a},{},{b}] counts 1 blank and becomes
// [{a},{b}]. Returns whether anything was removed.
bool DropBlanks(Json::Value& list) {
  Json::ArrayIndex blanks = 0;
  for (Json::ArrayIndex i = 0; i < jsonx::Size(list); ++i) blanks += IsBlank(list[i]);
  if (blanks == 0) return false;
  Json::Value kept(Json::arrayValue);
  for (Json::ArrayIndex i = 0; i < list.size(); ++i)
    if (!IsBlank(list[i])) kept.append(std::move(list[i]));
  list.swap(kept);
  return true;
}

}  // namespace sched

// ---------------------------------------------------------------------------
// DtvData loaders

bool DtvData::loadSchedule(const std::string& path) {
  // The flag is cleared before the reload, so a failed reload leaves it false. An empty path keeps
  // the old schedule but still reports false.
  scheduleLoaded = false;
  if (!path.empty()) scheduleLoaded = reloadScheduleCached(path);
  return scheduleLoaded;
}

bool DtvData::reloadScheduleCached(const std::string& path) {
  return sched::ListCache::Reload(schedule, scheduleCache_, path);
}

bool DtvData::loadGuide(const std::string& path) {
  guideLoaded = false;
  if (!path.empty()) guideLoaded = guide.load(path);
  return guideLoaded;
}

bool DtvData::loadScanSettings(const std::string& path) {
  scanSettingsLoaded = false;
  if (!path.empty()) scanSettingsLoaded = scanSettings.loadSettings(path);
  return scanSettingsLoaded;
}

bool DtvData::loadRecordIndex(const std::string& path) {
  if (path.empty()) return false;
  return recordIndex.load(path);
}

bool DtvData::saveRecordIndex() { return recordIndex.save(); }

// The first matching entry decides, even if a later entry has a different status. 0 also stands
// for "no such entry".
int DtvData::eventStatus(int64_t start, int serviceId, int frequency) const {
  for (Json::ArrayIndex i = 0; i < jsonx::Size(schedule); ++i) {
    const Json::Value& e = schedule[i];
    if (sched::StartOf(e) == start && sched::ServiceIdOf(e) == serviceId &&
        sched::PlainFrequencyMatch(e, frequency))
      return sched::StatusOf(e);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// ScheduleFiles

bool ScheduleFiles::loadRepeatSchedules(const std::string& path) {
  return repeatSchedules.load(path);
}

bool ScheduleFiles::loadSchedule(const std::string& path) {
  return sched::LoadScheduleList(schedule, path);
}

bool ScheduleFiles::loadGuide(const std::string& path) { return guide.load(path); }

bool ScheduleFiles::saveSchedule() { return sched::SaveScheduleList(schedule); }

// Elements that are not objects are skipped. When several events share a start time, the first one
// wins.
bool ScheduleFiles::findGuideEvent(int64_t start, Json::Value& out) const {
  const Json::Value& events = jsonx::Get(guide, "eventdata");
  for (Json::ArrayIndex i = 0; i < jsonx::Size(events); ++i) {
    if (events[i].isObject() && sched::StartOf(events[i]) == start) {
      out = events[i];
      return true;
    }
  }
  return false;
}

// Returns the array position as an int, so callers can edit or remove that repeat schedule in
// place.
int findRepeatIndex(const Json::Value& list, int64_t start, int id, int frequency,
                    Json::Value& out) {
  for (Json::ArrayIndex i = 0; i < jsonx::Size(list); ++i) {
    const Json::Value& r = list[i];
    if (r.isObject() && sched::StartOf(r) == start && jsonx::IntAt(r, "id") == id &&
        sched::LooseFrequencyMatch(r, frequency)) {
      out = r;
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Both bounds are strict: for an entry from 100 to 200, now 100 and now 200 find nothing, now 150
// finds it.
int ScheduleFiles::findRunningEvent(Json::Value& out) const {
  const int64_t now = ClockNow();
  for (Json::ArrayIndex i = 0; i < jsonx::Size(schedule); ++i) {
    const Json::Value& e = schedule[i];
    if (sched::StartOf(e) < now && sched::EndOf(e) > now) {
      out = e;
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Only the first matching entry changes. The change stays in memory until the caller saves.
bool ScheduleFiles::setEventStatus(int64_t start, int serviceId, int frequency, int status) {
  for (Json::ArrayIndex i = 0; i < jsonx::Size(schedule); ++i) {
    Json::Value& e = schedule[i];
    if (e.isObject() && sched::StartOf(e) == start &&
        sched::ServiceIdOf(e) == serviceId && sched::PlainFrequencyMatch(e, frequency)) {
      e[sched::key::kStatus] = status;
      return true;
    }
  }
  return false;
}

bool ScheduleFiles::setEventFile(int64_t start, int serviceId, int frequency,
                                 const std::string& path) {
  for (Json::ArrayIndex i = 0; i < jsonx::Size(schedule); ++i) {
    Json::Value& e = schedule[i];
    if (e.isObject() && sched::StartOf(e) == start &&
        sched::ServiceIdOf(e) == serviceId && sched::PlainFrequencyMatch(e, frequency)) {
      e[sched::key::kFilePath] = path;
      return true;
    }
  }
  return false;
}

// Recording descriptors name their channel in two generations: newer ones
// carry "frequency" beside the service id in "channel_id"; older ones only a
// channel id, read through the unique-id splitter.  A descriptor that yields
// no service id names no recording: service id 0 belongs to the guide-update
// entries, whose status a recording outcome must never overwrite.
bool ScheduleFiles::setEventStatusFrom(const Json::Value& descriptor, int status) {
  const int64_t start = jsonx::Int64At(descriptor, "start");
  int serviceId = 0, frequency = 0;
  const Json::Value& freq = jsonx::Get(descriptor, "frequency");
  if (jsonx::IsInt(freq)) {
    serviceId = jsonx::IntAt(descriptor, "channel_id");
    frequency = jsonx::Int(freq);
  } else {
    // The numeric channel id is turned back into text so the unique-id splitter can read it. A
    // split that fails clears both values, and the descriptor is then rejected below.
    char text[32];
    snprintf(text, sizeof text, "%d", jsonx::IntAt(descriptor, "channel_id"));
    if (ORVOVidara::ORVOVideoDTVParserUniqueId(text, &serviceId, &frequency) != 0) {
      serviceId = 0;
      frequency = 0;
    }
  }
  if (serviceId == 0) return false;
  return setEventStatus(start, serviceId, frequency, status);
}

bool ScheduleFiles::deleteEvent(int64_t start, int serviceId, int frequency, Json::Value& reply,
                                int64_t owner) {
  for (Json::ArrayIndex i = 0; i < jsonx::Size(schedule); ++i) {
    Json::Value& e = schedule[i];
    // A negative owner matches any entry. Otherwise an entry without an integer "uid" is skipped,
    // never matched.
    if (owner >= 0 && (!jsonx::IsInt64(jsonx::Get(e, "uid")) || jsonx::Int64At(e, "uid") != owner))
      continue;
    if (sched::StartOf(e) == start && sched::ServiceIdOf(e) == serviceId &&
        sched::LooseFrequencyMatch(e, frequency)) {
      // The entry is blanked in place, not erased, so the positions of later entries stay valid
      // during the scan. SaveScheduleList drops the blank on the next save.
      e = Json::Value(Json::objectValue);
      return true;
    }
  }
  // "errno" is written only when nothing matched, so a successful delete leaves reply untouched.
  jsonx::Member(reply, "errno") = reply::kNoProgramme;
  return false;
}

bool compactScheduleList() {
  // One lock covers the load and the save, so no writer can change the list in between.
  ScheduleLock lock;
  ORVOVideoOjson doc;
  if (!sched::LoadScheduleList(doc, paths::ScheduleFile())) return false;
  // A list without blanks is not written again; this still counts as success.
  if (!sched::DropBlanks(doc)) return true;
  return doc.save();
}

}  // namespace orvodtv
