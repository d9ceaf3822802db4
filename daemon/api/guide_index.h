// guide_index: the events of a time window of a guide file, at the cost of
// the window rather than of the file.
//
// A guide file holds up to weeks of programmes (tens of thousands of events,
// megabytes of text); a request wants one day of it.  Parsing the whole file
// per request costs hundreds of milliseconds and a parse tree many times the
// file's size.  This module parses a file once, keeps a small index of it
// (each event's start time and the place of its text in the file) while the
// file's identity (device, inode, size, modification and change times) stays
// the same, and afterwards reads and parses only the events of the window.
//
// What a window read gives is exactly what the whole-file parse would give:
// the same events, in file order, as the same values, and the same verdict
// for a file that is missing, unreadable or not JSON.  A file written within
// the last seconds (whose times may not yet tell it apart from its next
// version) is also read whole and must match the index's hash of its bytes;
// anything the index cannot vouch for is parsed whole.  The index is only
// ever a shortcut.  The cache is bounded in files and
// bytes and safe to use from several threads.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvodtv {

struct GuideWindow {
  // The events whose "start_time" (tolerant read, 0 when none) lies in
  // [from, to), in file order.  An element that is not an object stands here
  // as null: every member reads the same from either.
  std::vector<Json::Value> events;
  // The greatest "start_time" over all events of the file, 0 at least.
  int64_t last = 0;
  // Whether the whole file was parsed for this read (the caller may then
  // want to hand the parse's memory back).
  bool parsedWhole = false;
};

// Reads the window [from, to) of the guide file at `path` into `out`.  False
// when the file cannot be read or does not parse as JSON.  A root that is
// not an object, or an "eventdata" that is not an array, is a guide without
// events.
bool GuideIndexRead(const std::string& path, int64_t from, int64_t to, GuideWindow* out);

// Forgets every cached index (tests, and a daemon that wants its memory).
void GuideIndexClear();

// How long a file must have stood still before its identity alone is
// trusted (2 s unless set).  Tests set 0 to reach that path at once; they
// then replace files only by rename.
void GuideIndexSetSettle(int64_t ns);

// Number of files and bytes the cache holds now.
void GuideIndexUsage(size_t* files, size_t* bytes);

}  // namespace orvodtv
