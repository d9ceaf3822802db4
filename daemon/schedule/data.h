// data: the holders of the daemon's loaded data files (DtvData for the main
// loop and short-lived readers, ScheduleFiles for one schedule edit) and the
// operations on the schedule list, the repeat schedules and the channel list.
//
// Where things live:
//   data.cpp        loaders, entry lookups, status changes, deletion
//   list_cache.cpp  reloads of DtvData::schedule: what changed is parsed
//   maintenance.cpp overlap check, guide recordings, client listing, purges,
//                   the daemon's own guide-update entry
//   repeat.cpp      repeat schedules: day count, occurrences, expansion
//   next_event.cpp  the choice of the entry that runs next
//   channels.cpp    channels.conf parsing and channel lookups
//   readiness.cpp   the readiness flags of DaemonState
//
// The files on disk are the shared truth between the two threads: every
// reader reloads before it decides, every writer saves at once.
//
// Locking.  Each load-change-save sequence on dtv_schedule.json or
// dtv_repeat_schedule.json runs under ScheduleLock (schedule_lock.h).
//   - DtvData::nextEvent, expandRepeats, ensureUpdateEvent and deleteEventAt
//     take the lock themselves.
//   - ScheduleFiles operations do NOT lock: a caller that loads, changes and
//     saves through a ScheduleFiles holds one ScheduleLock from its first
//     load to its last save.
//   - Plain reads (the loaders, eventStatus, listEvents, nextRepeatTime) need
//     no lock: saves replace the file by rename, so a reader sees either the
//     old list or the new one.
// Never hold the lock while sending a command to the main loop.
//
// A schedule file whose root is not an array, or that holds an element that
// is not an object, is treated like a file that does not parse: not loaded,
// no entries.  saveSchedule writes only arrays, so such a document is never
// written back in a broken form.
//
// Reading is tolerant throughout: a member that is absent or of another type
// reads as 0, false or "".  Nothing here throws.
//
// DtvData::schedule is the list as last read from the file.  Change it only
// through the operations below (each saves at once) or through a
// ScheduleFiles: a DtvData does not parse the file again while its bytes are
// unchanged, so an edit made to `schedule` in memory and never saved would
// outlive the next reload.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "daemon/schedule/list_cache.h"
#include "platform/media/orvovidara.h"

namespace orvodtv {

class DtvData {
 public:
  bool scanSettingsLoaded = false;
  bool scheduleLoaded = false;
  bool guideLoaded = false;
  bool channelsLoaded = false;
  ORVOVideoOjson schedule;         // dtv_schedule.json (array of ScheduleEvent)
  ORVOVideoOjson repeatSchedules;  // dtv_repeat_schedule.json
  ORVOVideoOjson guide;            // one guide file
  ORVOVideoOjson scanSettings;     // scan.conf
  ORVOVideoOjson recordIndex;      // dtvrecord.idx
  Json::Value channels{Json::arrayValue};  // parsed channels.conf (ChannelEntry)

  // Each clears its flag, loads `path` when it is not empty and stores the
  // result in the flag.  An empty path leaves the document as it was.
  bool loadSchedule(const std::string& path);
  bool loadGuide(const std::string& path);
  bool loadScanSettings(const std::string& path);
  // False at once for an empty path, else the load result; no flag.
  bool loadRecordIndex(const std::string& path);
  bool saveRecordIndex();

  // "status" of the first entry with that start time and service id that
  // passes the plain frequency match; 0 when none.  Does not reload.
  int eventStatus(int64_t start, int serviceId, int frequency) const;

  // Channel list (channels.conf): parses `path` into `channels` and sets
  // channelsLoaded.  A file that cannot be opened leaves `channels` as it was.
  bool loadChannels(const std::string& path);
  // The parse of loadChannels from an open stream, replacing `channels`
  // (the fuzz target feeds it from memory).
  void readChannels(FILE* file);
  // Reloads the channel list, then copies the first entry with that "id" (and
  // that "frequency" unless `frequency` is 0) to `out`: 0, or -1 when none.
  int findChannel(int serviceId, int frequency, Json::Value& out);
  // findChannel on `channels` as they are, without the reload.
  int findLoadedChannel(int serviceId, int frequency, Json::Value& out) const;

  // Guide-update entries.  Both lock.
  // Blanks the first entry that starts at `start` and saves; false (nothing
  // saved) when no entry starts then.
  bool deleteEventAt(int64_t start);
  // Makes sure a future guide-update entry exists; saves when it adds one.
  void ensureUpdateEvent();
  // Makes the waiting guide-update entry due now (moves the earliest one
  // that has not started to `now`, or adds one at `now` when none waits);
  // saves.  True when an entry is due now afterwards.
  bool makeUpdateDue();
  // Start of the earliest guide-update entry that has not ended; 0 when
  // none.  Only reads (a reload under the lock).
  int64_t nextUpdateTime();

  // Repeat schedules.  expandRepeats locks; nextRepeatTime only reads.
  // Turns at most one due occurrence into a schedule entry.
  void expandRepeats();
  // Earliest coming occurrence over all repeat schedules; -1 when none.
  int64_t nextRepeatTime();

  // The schedule entry that should run next (copied to `out`); false when
  // none.  Locks; may append a repeat occurrence and mark missed entries 23.
  bool nextEvent(Json::Value& out);

  // Reloads `schedule` from `path` through its parse cache (list_cache.h);
  // touches no loaded flag.
  bool reloadScheduleCached(const std::string& path);
  // Must be called before `schedule` is changed in memory.
  void forgetScheduleCache() { sched::ListCache::Forget(scheduleCache_); }

 private:
  sched::ScheduleListCache scheduleCache_;
};

class ScheduleFiles {
 public:
  ORVOVideoOjson repeatSchedules;
  ORVOVideoOjson schedule;
  ORVOVideoOjson guide;

  bool loadRepeatSchedules(const std::string& path);
  bool loadSchedule(const std::string& path);
  bool loadGuide(const std::string& path);
  // False (nothing written) when `schedule` is not an array or the write fails.
  bool saveSchedule();

  // First element of the guide's "eventdata" with that "start_time".
  bool findGuideEvent(int64_t start, Json::Value& out) const;
  // Position of the first entry running now (start < now < start + duration).
  int findRunningEvent(Json::Value& out) const;
  // Status changes and deletion; none of them saves.
  bool setEventStatus(int64_t start, int serviceId, int frequency, int status);
  bool setEventStatusFrom(const Json::Value& descriptor, int status);
  // The recording file of an entry (sched::key::kFilePath).
  bool setEventFile(int64_t start, int serviceId, int frequency, const std::string& path);
  // Blanks the first entry of that start and service whose frequency matches
  // loosely (0 matches any) and, when `owner` is not negative, whose "uid"
  // is `owner`; false with "errno" 702 in `reply` when none does.
  bool deleteEvent(int64_t start, int serviceId, int frequency, Json::Value& reply,
                   int64_t owner = -1);

  // List maintenance; none of these saves or locks.
  // True when [start, start + duration) overlaps a pending entry (guide
  // updates and status 17 excepted) or a repeat occurrence; `scratch` then
  // holds the overlapping entry or repeat schedule.
  bool hasConflict(int64_t start, int64_t duration, Json::Value& scratch);
  // Schedules the guide event starting at `start` for user `uid`; on failure
  // scratch["errno"] holds 702, 703 or 605.  Loads repeatSchedules itself.
  bool addGuideEvent(int64_t start, int uid, Json::Value& scratch);
  // Appends one client list item per recording entry.
  void listEvents(Json::Value& out);
  // Keeps only the entries that have not ended.
  void purgePassed();
  // Keeps only the entries that are not blank and have another "command".
  void purgeCommand(int command);
};

// Title of the channel named by a unique id ("<sid>@<freq>"); -1 when the id
// is missing or does not split, else 0 (title untouched when not found).
int channelTitle(const char* uniqueId, std::string& title);
// channelTitle's search of a loaded list for the split id.
int channelTitleIn(const Json::Value& channels, int serviceId, int frequency, std::string& title);

// Fills `flags` (Sunday first; positions the text does not give are 0) and
// returns the number of days a repeat schedule runs for (0 to 15).
int repeatDays(bool isWeekly, const std::string& weekdayText, const std::string& endDate,
               int flags[7]);

// Rewrites dtv_schedule.json without its deleted ({}) entries, under the
// schedule lock (start-up).  A list that does not load is left alone; false
// then, or when the write fails.
bool compactScheduleList();

// Whether a repeat schedule's end date is one: "1" (no end) or a calendar
// day "year-month-day" (years 1900 to 9999).  repeatDays, which also reads
// what older versions stored, gives a month or day off the calendar 0 days.
bool repeatEndDateValid(const std::string& endDate);

// Position of the first repeat schedule in `list` with that "start_time" and
// "id" that passes the loose frequency match (copied to `out`); -1 if none.
int findRepeatIndex(const Json::Value& list, int64_t start, int id, int frequency,
                    Json::Value& out);

}  // namespace orvodtv
