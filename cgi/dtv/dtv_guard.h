// dtv_guard: the checks that stand between a browser and the daemon.
//
// The daemon trusts every request that reaches its loopback port; dtv.cgi
// is the only way a browser gets there, so everything a logged-in user must
// not be able to do (act for another user, touch another user's entries,
// be driven by a page of another site) is refused here, before anything is
// forwarded.  The ownership checks read the daemon's schedule files the way
// the daemon's own lookups match entries, so the entry checked is the one the
// daemon would act on.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <string>
#include <vector>

// The uid of a user name from the machine's user database; false when the
// user is unknown.
bool DtvUidOf(const std::string& user, uid_t* uid);

// One channel key "<service id>@<frequency>" as chanid::ParseServiceOrId
// reads it: `frequency` is 0 when the text has no "@" part.
bool DtvSplitChannel(const std::string& text, long long* sid, long long* frequency);

// Splits a comma list, skipping empty items (the daemon's own reading).
std::vector<std::string> DtvCommaItems(const std::string& text);

// The uid recorded in the schedule entry the daemon would delete for this
// key (first entry in file order with that start and service whose frequency
// is absent or equal; frequency 0 matches any).  -1 when no entry matches.
long long DtvEntryOwner(const Json::Value& schedule, long long start, long long sid,
                        long long frequency);

// One (start, channel) pair of a schedule_delete, as the daemon reads it.
struct DtvDeleteKey {
  long long start = 0;
  long long sid = 0;
  long long frequency = 0;  // 0 matches any
};

// The uids of the entries a schedule_delete of `keys` removes, one per key
// in order (-1 for a key that removes nothing).  The daemon deletes the
// first entry each key matches and blanks it before the next key is tried,
// so a key named twice reaches a second entry: the replay does the same on
// a copy of the list.
std::vector<long long> DtvDeletedOwners(Json::Value schedule, const std::vector<DtvDeleteKey>& keys);

// The index of the entry the daemon deletes for `key` in `schedule` as it
// stands (blanked entries included), -1 when none; and that entry's uid.
long long DtvDeletedIndex(const Json::Value& schedule, const DtvDeleteKey& key);
long long DtvUidOfEntry(const Json::Value& entry);

// The uid of the schedule entry that schedule_add would replace: same start
// and service, frequency absent or equal.  -1 when none.
long long DtvReplacedOwner(const Json::Value& schedule, long long start, long long sid,
                           long long frequency);

// The uid of the repeat schedule the daemon would edit (same start, service
// id and frequency, frequency 0 matching any); -1 when none.
long long DtvRepeatOwner(const Json::Value& repeats, long long start, long long sid,
                         long long frequency);

// The uid of the recording that runs now, from the recording index and the
// schedule entry it describes; -1 when it cannot be told.
long long DtvRecordingOwner(const Json::Value& record_index, const Json::Value& schedule);

// Whether a repeat schedule's end date ("year-month-day", or "1" for none)
// lies before the local day of its first occurrence: a schedule that can
// never record, which is what the page leaves behind when it deletes one.
bool DtvRepeatRemoved(long long start, const std::string& end_date);
