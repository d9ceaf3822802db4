// data: the holders of the daemon's loaded data files (DtvData for the main
// loop and short-lived readers, ScheduleFiles for one schedule edit) and the
// per-entry operations on the schedule list.
//
// The files on disk are the shared truth between the two threads: every
// reader reloads before it decides, every writer saves at once, and each
// load-change-save sequence runs under ScheduleLock (schedule_lock.h).
#pragma once

#include <json/json.h>

#include <string>

#include "platform/media/orvovidara.h"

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

  bool loadSchedule(const std::string& path);
  bool loadGuide(const std::string& path);
  bool loadScanSettings(const std::string& path);
  bool loadRecordIndex(const std::string& path);
  bool saveRecordIndex();

  // "status" of the first entry with that start time and service id that
  // passes the plain frequency match; 0 when none.  Does not reload.
  int eventStatus(int64_t start, int serviceId, int frequency) const;

  // Channel list (channels.conf).
  bool loadChannels(const std::string& path);
  int findChannel(int serviceId, int frequency, Json::Value& out);

  // Guide-update entries.
  bool deleteEventAt(int64_t start);
  void ensureUpdateEvent();

  // Repeat schedules.
  void expandRepeats();
  int64_t nextRepeatTime();

  // The schedule entry that should run next (copied to `out`); false when none.
  bool nextEvent(Json::Value& out);
};

class ScheduleFiles {
 public:
  ORVOVideoOjson repeatSchedules;
  ORVOVideoOjson schedule;
  ORVOVideoOjson guide;

  bool loadRepeatSchedules(const std::string& path);
  bool loadSchedule(const std::string& path);
  bool loadGuide(const std::string& path);
  bool saveSchedule();

  bool findGuideEvent(int64_t start, Json::Value& out) const;
  int findRunningEvent(Json::Value& out) const;
  bool setEventStatus(int64_t start, int serviceId, int frequency, int status);
  bool setEventStatusFrom(const Json::Value& descriptor, int status);
  bool deleteEvent(int64_t start, int serviceId, int frequency, Json::Value& reply);

  // List maintenance; none of these saves.
  bool hasConflict(int64_t start, int64_t duration, Json::Value& scratch);
  bool addGuideEvent(int64_t start, int uid, Json::Value& scratch);
  void listEvents(Json::Value& out);
  void purgePassed();
  void purgeCommand(int command);
};

// Title of the channel named by a unique id ("<sid>@<freq>"); -1 when the id
// is missing or does not split, else 0 (title untouched when not found).
int channelTitle(const char* uniqueId, std::string& title);

// Fills `flags` (Sunday first) and returns the number of days a repeat
// schedule runs for (0 to 15).
int repeatDays(bool isWeekly, const std::string& weekdayText, const std::string& endDate,
               int flags[7]);

// Position of the first repeat schedule in `list` with that "start_time" and
// "id" that passes the loose frequency match (copied to `out`); -1 if none.
int findRepeatIndex(const Json::Value& list, int64_t start, int id, int frequency,
                    Json::Value& out);
