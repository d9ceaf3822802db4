// json_schedule: one JSON document, as a client or a damaged disk may hand
// it over, run through the tolerant accessors and every schedule operation
// that reads it - in memory (ScheduleFiles) and from the files the main loop
// reads (DtvData: next event, repeat expansion, guide-update entry).
//
// Beyond "no crash, no sanitizer report" it checks what callers rely on:
// the accessors never throw, a purge leaves no entry it should have removed,
// a saved list parses back as a list of objects.
#include <json/json.h>

#include <string>
#include <utility>

#include "daemon/schedule/data.h"
#include "daemon/schedule/internal.h"
#include "fuzz/support.h"
#include "platform/common/clock.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace orvodtv {

namespace {

// Touches every member of every element through the accessors, with every
// type asked for.  Any throw is a fault of the accessors.
void ReadAll(const Json::Value& v, int depth) {
  (void)jsonx::Int(v);
  (void)jsonx::Int64(v);
  (void)jsonx::Bool(v);
  (void)jsonx::Str(v);
  (void)jsonx::Size(v);
  (void)jsonx::At(v, 0);
  for (const char* key : {"start_time", "duration", "status", "service_id", "frequency",
                          "command", "isweekly", "weekdaystatus", "end_date", "lastcreatetime"})
    (void)jsonx::Get(v, key);
  if (depth > 3) return;
  for (Json::ArrayIndex i = 0; i < jsonx::Size(v) && i < 64; ++i) ReadAll(jsonx::At(v, i), depth + 1);
  if (v.isObject())
    for (const auto& name : v.getMemberNames()) ReadAll(jsonx::Get(v, name), depth + 1);
}

// Takes `doc` over.  Copies of a document cost as much as its parse (node by
// node, under ASan), so each operation that changes one gets a copy only
// where no earlier one can be handed on.
void InMemory(Json::Value& doc) {
  ScheduleFiles files;
  files.schedule = doc;
  files.repeatSchedules = doc;
  Json::Value scratch;
  const int64_t now = ClockNow();
  // Everything from now on, with the statuses as read and once more after
  // the loop has changed them: asked at each entry it finds nothing new and
  // copies an entry every time.
  (void)files.hasConflict(now, INT64_MAX, scratch);
  for (Json::ArrayIndex i = 0; i < jsonx::Size(doc) && i < 16; ++i) {
    const Json::Value& e = doc[i];
    const int64_t start = jsonx::Int64At(e, "start_time");
    (void)files.hasConflict(start, jsonx::Int64At(e, "duration"), scratch);
    (void)files.setEventStatusFrom(e, 3);
    (void)sched::IsValidRepeat(e);
    (void)sched::PlanOf(e);
    int flags[7];
    const int days = repeatDays(jsonx::BoolAt(e, "isweekly"), jsonx::StrAt(e, "weekdaystatus"),
                                jsonx::StrAt(e, "end_date"), flags);
    FZ_CHECK(days >= 0 && days <= 15, "a repeat runs 0 to 15 days");
    Json::Value out;
    (void)findRepeatIndex(doc, start, jsonx::IntAt(e, "id"), jsonx::IntAt(e, "frequency"), out);
  }
  (void)files.hasConflict(now, INT64_MAX, scratch);
  Json::Value list;
  files.listEvents(list);
  // The writing accessors on whatever the document is (null, scalar, object
  // or list): each makes it what it writes into, and never throws.
  (void)jsonx::Member(files.schedule, "status");
  (void)jsonx::Append(files.schedule, Json::Value(1));

  // hasConflict only reads the repeat schedules: they are still the document.
  ScheduleFiles purged;
  purged.schedule = std::move(files.repeatSchedules);
  purged.purgeCommand(CMD_GUIDE_UPDATE);
  for (Json::ArrayIndex i = 0; i < jsonx::Size(purged.schedule); ++i) {
    const Json::Value& e = purged.schedule[i];
    FZ_CHECK(!sched::IsBlank(e), "purgeCommand drops blanks");
    FZ_CHECK(jsonx::IntAt(e, "command") != CMD_GUIDE_UPDATE, "purgeCommand drops the command");
  }
  purged.schedule = std::move(doc);
  purged.purgePassed();
  for (Json::ArrayIndex i = 0; i < jsonx::Size(purged.schedule); ++i)
    FZ_CHECK(sched::EndOf(purged.schedule[i]) >= now - 5, "purgePassed keeps only what has not ended");
}

// The same bytes as the files the main loop reads.
void OnDisk(const uint8_t* data, size_t size) {
  fz::WriteFile(paths::ScheduleFile(), data, size);
  fz::WriteFile(paths::RepeatScheduleFile(), data, size);
  DtvData main;
  main.loadSchedule(paths::ScheduleFile());
  Json::Value next;
  (void)main.nextEvent(next);
  (void)main.nextRepeatTime();
  main.expandRepeats();
  main.ensureUpdateEvent();
  // Whatever the daemon wrote back must still be a list of objects.
  std::string text;
  if (fileio::ReadFile(paths::ScheduleFile(), text) &&
      (text.size() != size || text.compare(0, size, reinterpret_cast<const char*>(data), size) != 0)) {
    Json::Value back;
    FZ_CHECK(jsonx::Parse(text, back), "a rewritten list parses");
    FZ_CHECK(sched::CheckScheduleList(back, "rewritten"), "a rewritten list is a list of objects");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::Root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json::Value doc;
  if (jsonx::Parse(text, doc)) {
    ReadAll(doc, 0);
    (void)jsonx::Compact(doc);
    InMemory(doc);
  }
  OnDisk(data, size);
  fz::KeepLogShort();
  fz::ForgetParserState();
  return 0;
}

}  // namespace orvodtv
