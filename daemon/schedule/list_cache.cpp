// list_cache: the parse cache of DtvData::schedule.  The main loop reloads the
// schedule list before every sleep, and a list of 1,000 entries takes jsoncpp
// milliseconds to parse; reading it takes a fraction of that.  So a reload
//   - keeps the document when the bytes are those of the last parse;
//   - when they differ only within a run of entries (a status written, an
//     entry blanked or appended: what our own saves do), parses just those
//     entries and puts them in place of the old ones;
//   - otherwise parses the whole file.
// The second way gives exactly the document a whole parse would: the checks
// in SpliceList fall back to the third whenever that is not certain.
//
// Positions of the entries in the text come from jsoncpp: it records each
// value's start and end offset while parsing, and SpliceList keeps them up to
// date.  An edit of the document in memory calls ListCache::Forget first, so
// a document whose positions no longer match the bytes is never spliced.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "daemon/schedule/list_cache.h"

#include "daemon/schedule/internal.h"
#include "daemon/schedule/schedule_lock.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"

namespace orvodtv {

namespace sched {

namespace {

std::atomic<uint64_t> g_splices{0};

// Length of the common start of a and b (at most n bytes).  Blocks first:
// the usual change is one entry somewhere in 300 KB.
size_t CommonPrefix(const char* a, const char* b, size_t n) {
  constexpr size_t kBlock = 256;
  size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a + i, b + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Length of the common end of a[0, na) and b[0, nb), at most n bytes.
size_t CommonSuffix(const char* a, size_t na, const char* b, size_t nb, size_t n) {
  constexpr size_t kBlock = 256;
  size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a + na - i - kBlock, b + nb - i - kBlock, kBlock) == 0)
    i += kBlock;
  while (i < n && a[na - 1 - i] == b[nb - 1 - i]) ++i;
  return i;
}

// Whether text[from, to) is white space only, as jsoncpp skips it.
bool Blank(const std::string& text, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') return false;
  return true;
}

size_t Start(const Json::Value& e) { return static_cast<size_t>(e.getOffsetStart()); }
size_t Limit(const Json::Value& e) { return static_cast<size_t>(e.getOffsetLimit()); }

// Brings `list`, an array of objects parsed from `before` (or brought up to
// it here), up to `after`, parsing only the entries that changed.  False,
// with `list` untouched, whenever the result might differ from a whole parse
// of `after`; the caller then parses that.
//
// Why it is exact.  Let entries i..j be the ones that touch the changed
// bytes, from the start of entry i (a) to the end of entry j (b).  The bytes
// before a and from b on are the same in both texts.  A parser reaching a in
// `after` is where it was in `before`: inside the top-level list, at the
// start of an element.  If the new middle, wrapped as "[" middle "]", parses
// as one or more objects with nothing but white space around them (no
// separator or comment of its own at either end), the parser reads it in
// place as those same elements, and from b on it reads what it read in
// `before`.
bool SpliceList(Json::Value& list, const std::string& before, const std::string& after) {
  const Json::Value& old = list;
  const Json::ArrayIndex n = old.size();
  if (n == 0) return false;
  // jsoncpp counts offsets from after a byte-order mark.
  if (before.compare(0, 3, "\xEF\xBB\xBF") == 0) return false;

  const size_t shorter = std::min(before.size(), after.size());
  const size_t prefix = CommonPrefix(before.data(), after.data(), shorter);
  const size_t suffix =
      CommonSuffix(before.data(), before.size(), after.data(), after.size(), shorter - prefix);
  const size_t changedEnd = before.size() - suffix;  // [prefix, changedEnd) changed in `before`

  // Entries are in ascending position: search them.
  Json::ArrayIndex i = 0, j = 0;
  {
    Json::ArrayIndex lo = 0, hi = n;  // first entry whose end reaches the change
    while (lo < hi) {
      const Json::ArrayIndex mid = lo + (hi - lo) / 2;
      if (Limit(old[mid]) < prefix) lo = mid + 1; else hi = mid;
    }
    if (lo == n) return false;  // the change lies after the last entry
    i = lo;
    if (Start(old[i]) > prefix) {  // it starts in the separator before entry i
      if (i == 0) return false;
      --i;
    }
    lo = 0;
    hi = n;  // first entry that starts after the change
    while (lo < hi) {
      const Json::ArrayIndex mid = lo + (hi - lo) / 2;
      if (Start(old[mid]) <= changedEnd) lo = mid + 1; else hi = mid;
    }
    if (lo == 0) return false;  // the change lies before the first entry
    j = lo - 1;
    if (Limit(old[j]) < changedEnd) {  // it ends in the separator after entry j
      if (j + 1 == n) return false;
      ++j;
    }
  }
  if (i > j) return false;

  const size_t a = Start(old[i]);
  const size_t b = Limit(old[j]);
  const size_t bAfter = b - before.size() + after.size();
  const std::string middle = after.substr(a, bAfter - a);
  if (middle.size() > after.size() / 2) return false;  // a whole parse costs about as much

  const std::string text = "[" + middle + "]";
  Json::Value parsed;
  if (!jsonx::Parse(text, parsed) || !parsed.isArray() || parsed.empty() ||
      Limit(parsed) != text.size())
    return false;
  const Json::ArrayIndex m = parsed.size();
  if (!Blank(text, 1, Start(parsed[0])) || !Blank(text, Limit(parsed[m - 1]), text.size() - 1))
    return false;
  for (Json::ArrayIndex t = 0; t < m; ++t)
    if (!parsed[t].isObject()) return false;

  // Positions in `after`: the new entries sit at a, the later ones moved by
  // the difference in length.
  for (Json::ArrayIndex t = 0; t < m; ++t) {
    Json::Value& e = parsed[t];
    e.setOffsetStart(e.getOffsetStart() + static_cast<ptrdiff_t>(a) - 1);
    e.setOffsetLimit(e.getOffsetLimit() + static_cast<ptrdiff_t>(a) - 1);
  }
  const ptrdiff_t delta = static_cast<ptrdiff_t>(after.size()) - static_cast<ptrdiff_t>(before.size());
  if (delta != 0) {
    for (Json::ArrayIndex k = j + 1; k < n; ++k) {
      Json::Value& e = list[k];
      e.setOffsetStart(e.getOffsetStart() + delta);
      e.setOffsetLimit(e.getOffsetLimit() + delta);
    }
  }

  if (m == j - i + 1) {
    for (Json::ArrayIndex t = 0; t < m; ++t) list[i + t].swap(parsed[t]);
  } else {
    // Another number of entries: move them all into a new list (moves, not
    // copies).
    Json::Value rebuilt(Json::arrayValue);
    for (Json::ArrayIndex k = 0; k < i; ++k) rebuilt.append(std::move(list[k]));
    for (Json::ArrayIndex t = 0; t < m; ++t) rebuilt.append(std::move(parsed[t]));
    for (Json::ArrayIndex k = j + 1; k < n; ++k) rebuilt.append(std::move(list[k]));
    list.swap(rebuilt);
  }
  return true;
}

}  // namespace

bool ListCache::Reload(ORVOVideoOjson& schedule, ScheduleListCache& cache, const std::string& path) {
  ScheduleLock lock;
  std::string text;
  const bool read = fileio::ReadFile(path, text);
  const bool bound = schedule.path() == path;
  if (read && bound && cache.cached) {
    if (cache.text == text) return cache.loaded;
    if (cache.loaded &&
        SpliceList(schedule, cache.text, text)) {
      cache.text.swap(text);
      ++g_splices;
      return true;
    }
  }

  if (read && bound) {
    // Parse the bytes just read rather than reading the file again.  The
    // old document goes first, so the parse reuses its memory.
    schedule = Json::Value();
    cache.loaded =
        jsonx::Parse(text, schedule) && CheckScheduleList(schedule, path);
  } else {
    // The first load binds the document to its file.
    cache.loaded = LoadScheduleList(schedule, path);
  }
  cache.cached = read;
  cache.text.swap(text);
  return cache.loaded;
}

uint64_t ListCache::Splices() { return g_splices.load(); }

}  // namespace sched

}  // namespace orvodtv
