// dtv_guard: same-origin test, user ids and the owners of schedule entries.
#include "cgi/dtv/dtv_guard.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/common/channel_id.h"
#include "platform/common/jsonx.h"

namespace {

// Plain frequency match of the daemon's lookups: an entry without an integer
// frequency matches any; `loose` also lets an argument of 0 match any entry.
bool guard_FrequencyMatches(const Json::Value& entry, const char* member, long long frequency,
                            bool loose) {
  // With `loose`, a frequency of 0 matches every entry, even one holding another integer
  // frequency. Without it, 0 matches only entries whose frequency is absent, not an integer, or 0.
  if (loose && frequency == 0) return true;
  const Json::Value& f = jsonx::Get(entry, member);
  // An entry with no integer frequency matches whatever frequency is asked for.
  if (!jsonx::IsInt64(f)) return true;
  return jsonx::Int64(f) == frequency;
}

// An entry without an integer uid reads as uid 0, and callers compare that like any other uid.
long long guard_Uid(const Json::Value& entry) {
  const Json::Value& uid = jsonx::Get(entry, "uid");
  return jsonx::IsInt64(uid) ? jsonx::Int64(uid) : 0;
}

long long guard_FindOwner(const Json::Value& list, const char* id_member, long long start,
                          long long sid, long long frequency, bool loose) {
  // The uid of the first matching entry in file order wins. The -1 for no match cannot clash with
  // the 0 of an entry without a uid.
  for (Json::ArrayIndex i = 0; i < jsonx::Size(list); ++i) {
    const Json::Value& e = jsonx::At(list, i);
    if (jsonx::Int64At(e, "start_time") != start || jsonx::Int64At(e, id_member) != sid) continue;
    if (!guard_FrequencyMatches(e, "frequency", frequency, loose)) continue;
    return guard_Uid(e);
  }
  return -1;
}

}  // namespace

bool DtvUidOf(const std::string& user, uid_t* uid) {
  if (user.empty()) return false;
  // sysconf gives -1 when the system sets no size, so 16384 bytes is used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw, *found = nullptr;
  int rc;
  // ERANGE means the buffer was too small. The lookup is retried with the buffer doubled, 16384
  // then 32768 and so on, while it stays under 1 MiB; any other failure ends the loop.
  while ((rc = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  // getpwnam_r returns 0 with `found` null when the name is simply not in the database.
  if (rc != 0 || !found) return false;
  *uid = found->pw_uid;
  return true;
}

bool DtvSplitChannel(const std::string& text, long long* sid, long long* frequency) {
  chanid::ChannelId id;
  if (!chanid::ParseServiceOrId(text, &id)) return false;
  *sid = id.service_id;
  *frequency = id.frequency;
  return true;
}

std::vector<std::string> DtvCommaItems(const std::string& text) {
  std::vector<std::string> items;
  size_t pos = 0;
  // The `<=` lets the text after the last comma be read. For example, "a,,b," gives "a" and "b",
  // while an empty text gives no items.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    if (comma > pos) items.push_back(text.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return items;
}

long long DtvEntryOwner(const Json::Value& schedule, long long start, long long sid,
                        long long frequency) {
  // Loose matching: a key without "@" (frequency 0) reaches the first entry of that start and
  // service whatever its frequency.
  return guard_FindOwner(schedule, "service_id", start, sid, frequency, true);
}

long long DtvDeletedIndex(const Json::Value& schedule, const DtvDeleteKey& key) {
  // The daemon's own match, member by member: start as a 64-bit number,
  // service id and frequency as ints (a value that is no int reads as 0 or,
  // for the frequency, as absent); a blanked entry is an entry too.
  for (Json::ArrayIndex i = 0; i < jsonx::Size(schedule); ++i) {
    const Json::Value& e = jsonx::At(schedule, i);
    if (jsonx::Int64At(e, "start_time") != key.start || jsonx::IntAt(e, "service_id") != key.sid)
      continue;
    const Json::Value& f = jsonx::Get(e, "frequency");
    if (key.frequency != 0 && jsonx::IsInt(f) && jsonx::Int(f) != key.frequency) continue;
    // The index, not the uid, is returned so that DtvDeletedOwners can blank that very entry in
    // its copy.
    return static_cast<long long>(i);
  }
  return -1;
}

long long DtvUidOfEntry(const Json::Value& entry) { return guard_Uid(entry); }

// `schedule` is taken by value, so the blanking below changes only this copy and never the
// caller's list.
std::vector<long long> DtvDeletedOwners(Json::Value schedule,
                                       const std::vector<DtvDeleteKey>& keys) {
  std::vector<long long> owners;
  for (const DtvDeleteKey& k : keys) {
    const long long i = DtvDeletedIndex(schedule, k);
    if (i < 0) {
      owners.push_back(-1);
      continue;
    }
    Json::Value& e = schedule[static_cast<Json::ArrayIndex>(i)];
    owners.push_back(guard_Uid(e));
    // Once blanked, this entry stops matching, so a repeated key moves on to the next matching
    // entry, as in the daemon.
    e = Json::Value(Json::objectValue);  // as the daemon blanks it
  }
  return owners;
}

long long DtvReplacedOwner(const Json::Value& schedule, long long start, long long sid,
                           long long frequency) {
  // Strict matching: frequency 0 reaches only entries whose frequency is absent, not an integer,
  // or 0.
  return guard_FindOwner(schedule, "service_id", start, sid, frequency, false);
}

long long DtvRepeatOwner(const Json::Value& repeats, long long start, long long sid,
                         long long frequency) {
  // Repeat schedules carry the service id in "id", not "service_id".
  return guard_FindOwner(repeats, "id", start, sid, frequency, true);
}

long long DtvRecordingOwner(const Json::Value& record_index, const Json::Value& schedule) {
  // Without an integer start in the index, the running recording cannot be tied to an entry.
  if (!jsonx::IsInt64(jsonx::Get(record_index, "start"))) return -1;
  long long start = jsonx::Int64At(record_index, "start");
  long long sid = jsonx::Int64At(record_index, "channel_id");
  const Json::Value& f = jsonx::Get(record_index, "frequency");
  // Without a frequency in the index, any entry of that start and service is it.
  return guard_FindOwner(schedule, "service_id", start, sid, jsonx::IsInt64(f) ? jsonx::Int64(f) : 0,
                         !jsonx::IsInt64(f));
}

bool DtvRepeatRemoved(long long start, const std::string& end_date) {
  int y = 0, m = 0, d = 0;
  // "1" (no end date) or a text that is not three numbers never counts as removed.
  if (end_date == "1" || std::sscanf(end_date.c_str(), "%d-%d-%d", &y, &m, &d) != 3) return false;
  time_t t = static_cast<time_t>(start);
  struct tm local;
  // The first occurrence's day depends on the machine's local time zone.
  if (!localtime_r(&t, &local)) return false;
  // Both days become year*10000+month*100+day. Month and day stay below 100, so comparing the
  // numbers keeps calendar order.
  const long end = y * 10000L + m * 100L + d;
  const long first = (local.tm_year + 1900) * 10000L + (local.tm_mon + 1) * 100L + local.tm_mday;
  return end < first;
}
