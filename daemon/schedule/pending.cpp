// Placeholders for the schedule data operations that have not landed yet.
// Each definition here is removed when its real one is written.
#include <json/json.h>

#include "daemon/core/settings.h"
#include "daemon/schedule/data.h"
#include "daemon/schedule/readiness.h"

// Each loader here that owns a loaded flag clears it before returning false, so code testing
// scheduleLoaded, guideLoaded, scanSettingsLoaded or channelsLoaded treats that file as not
// loaded.
bool DtvData::loadSchedule(const std::string&) { scheduleLoaded = false; return false; }
bool DtvData::loadGuide(const std::string&) { guideLoaded = false; return false; }
bool DtvData::loadScanSettings(const std::string&) { scanSettingsLoaded = false; return false; }
// The record index pair touches no flag; both only report failure.
bool DtvData::loadRecordIndex(const std::string&) { return false; }
bool DtvData::saveRecordIndex() { return false; }
// Status 0 for any arguments; findChannel below gives -1 and leaves its output value as it was.
int DtvData::eventStatus(int64_t, int, int) const { return 0; }
bool DtvData::loadChannels(const std::string&) { channelsLoaded = false; return false; }
int DtvData::findChannel(int, int, Json::Value&) { return -1; }
bool DtvData::deleteEventAt(int64_t) { return false; }
void DtvData::ensureUpdateEvent() {}
void DtvData::expandRepeats() {}
// -1 means no upcoming repeat occurrence, and nextEvent's false means no event was produced.
int64_t DtvData::nextRepeatTime() { return -1; }
bool DtvData::nextEvent(Json::Value&) { return false; }

bool ScheduleFiles::loadRepeatSchedules(const std::string&) { return false; }
bool ScheduleFiles::loadSchedule(const std::string&) { return false; }
bool ScheduleFiles::loadGuide(const std::string&) { return false; }
bool ScheduleFiles::saveSchedule() { return false; }
// Lookups report not found: false from findGuideEvent, index -1 from findRunningEvent, output
// values unchanged.
bool ScheduleFiles::findGuideEvent(int64_t, Json::Value&) const { return false; }
int ScheduleFiles::findRunningEvent(Json::Value&) const { return -1; }
bool ScheduleFiles::setEventStatus(int64_t, int, int, int) { return false; }
bool ScheduleFiles::setEventStatusFrom(const Json::Value&, int) { return false; }
bool ScheduleFiles::deleteEvent(int64_t, int, int, Json::Value&) { return false; }
bool ScheduleFiles::hasConflict(int64_t, int64_t, Json::Value&) { return false; }
bool ScheduleFiles::addGuideEvent(int64_t, int, Json::Value&) { return false; }
void ScheduleFiles::listEvents(Json::Value&) {}
void ScheduleFiles::purgePassed() {}
void ScheduleFiles::purgeCommand(int) {}
int findRepeatIndex(const Json::Value&, int64_t, int, int, Json::Value&) { return -1; }
int channelTitle(const char*, std::string&) { return -1; }
// Zero days with the flags array unwritten, so callers walk no occurrences.
int repeatDays(bool, const std::string&, const std::string&, int*) { return 0; }

// No probe is made and nothing is stored; each refresher below loads nothing into the given data
// and sets no readiness flag.
int RefreshDongleStatus() { return 0; }
bool RefreshScheduleReadiness(DtvData&) { return false; }
bool RefreshScanReadiness(DtvData&) { return false; }
bool RefreshChannelReadiness(DtvData&) { return false; }

// Default-constructed settings and a null JSON value, made without reading any file.
RecordSettings LoadRecordSettings() { return RecordSettings(); }
Json::Value LoadStreamSettings() { return Json::Value(); }
