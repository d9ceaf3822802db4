// guide_search: the whole guide searched from a cached index of each guide
// file.  See guide_search.h.
#include "daemon/api/guide_search.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "daemon/schedule/guide_path.h"
#include "platform/common/clock.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"

namespace orvodtv {

namespace {

// How long a file's change time must lie behind the real clock before its identity alone is
// trusted. It is atomic, so GuideSearchSetSettle can change it without taking g_mutex.
std::atomic<int64_t> g_settleNs{2000000000};
// A few weeks of a channel list of dozens of channels; a list longer than
// this is searched all the same, its files parsed again as they come round.
constexpr size_t kMaxFiles = 64;

using fileio::Nanoseconds;

// One object element of "eventdata", kept for searching. Queries match against `folded` only; the
// other fields are what a hit returns.
struct Programme {
  int64_t start;
  int64_t duration;
  int category;
  std::string title;
  std::string description;
  std::string folded;  // title, a line feed, description; case-folded
};

// `hash` is std::hash of the file's whole text, checked while the file is still recent. `used` is
// the g_clock tick of the last lookup, so the least recently used entry goes first when the cache
// is full.
struct FileIndex {
  fileio::FileIdentity id;
  size_t hash = 0;
  uint64_t used = 0;
  std::vector<Programme> programmes;  // in start order
};

// Guards g_files and g_clock. GuideSearch holds it for the whole search, so the Programme pointers
// it collects stay valid until the hits are copied out.
std::mutex g_mutex;
std::map<std::string, FileIndex> g_files;
uint64_t g_clock = 0;

// The broadcast's first content byte, from the guide file's "content" list
// (the grabber keeps the content descriptor's bytes there); 0 without one.
int CategoryOf(const Json::Value& ev) {
  const Json::Value& content = jsonx::Get(ev, "content");
  if (!content.isArray() || content.empty()) return 0;
  // Only 1 to 255 count as a category. For example, 0x35 is kept as 0x35, and GuideSearch compares
  // its high nibble, 3.
  int first = jsonx::Int(content[0], 0);
  return first > 0 && first < 256 ? first : 0;
}

// A text that does not parse, or has no "eventdata" array, leaves the index empty. That file is
// still cached with its identity and hash, so it is not parsed again while unchanged.
void Build(const std::string& text, FileIndex* index) {
  index->programmes.clear();
  Json::Value root;
  if (!jsonx::Parse(text, root)) return;
  const Json::Value& events = jsonx::Get(root, "eventdata");
  if (!events.isArray()) return;
  index->programmes.reserve(events.size());
  for (const Json::Value& ev : events) {
    if (!ev.isObject()) continue;
    Programme p;
    p.start = jsonx::Int64At(ev, "start_time");
    p.duration = jsonx::Int64At(ev, "duration");
    p.category = CategoryOf(ev);
    p.title = jsonx::StrAt(ev, "event_name");
    p.description = jsonx::StrAt(ev, "text_name");
    p.folded = GuideFold(p.title + "\n" + p.description);
    index->programmes.push_back(std::move(p));
  }
  // Stable, so programmes with the same start keep their file order.
  std::stable_sort(index->programmes.begin(), index->programmes.end(),
                   [](const Programme& a, const Programme& b) { return a.start < b.start; });
}

// The index of `path`, fresh; null when the file is not there.  g_mutex held.
const FileIndex* IndexOf(const std::string& path) {
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0) {
    // A vanished file loses its cached index.
    g_files.erase(path);
    return nullptr;
  }
  const fileio::FileIdentity id = fileio::IdentityOf(sb);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const bool settled = id.ctimeNs <= Nanoseconds(now) - g_settleNs.load();

  auto it = g_files.find(path);
  // A settled file with an unchanged identity is reused without being read.
  if (it != g_files.end() && it->second.id == id && settled) {
    it->second.used = ++g_clock;
    return &it->second;
  }
  std::string text;
  if (!fileio::ReadFile(path, text)) {
    g_files.erase(path);
    return nullptr;
  }
  const size_t hash = std::hash<std::string>()(text);
  // A recent file is read whole and reused only if its bytes hash the same as the indexed text.
  if (it != g_files.end() && it->second.id == id && it->second.hash == hash) {
    it->second.used = ++g_clock;
    return &it->second;
  }
  // Eviction happens only when a new path is added. A stale entry for a known path is rebuilt in
  // place.
  if (it == g_files.end()) {
    if (g_files.size() >= kMaxFiles) {
      auto oldest = std::min_element(g_files.begin(), g_files.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      });
      g_files.erase(oldest);
    }
    it = g_files.emplace(path, FileIndex()).first;
  }
  FileIndex& index = it->second;
  Build(text, &index);
  index.id = id;
  index.hash = hash;
  index.used = ++g_clock;
  return &index;
}

// Splits only on spaces and tabs; for example, "  a\tbc " gives "a" and "bc". Line feeds and other
// bytes stay inside words.
std::vector<std::string> Words(const std::string& folded) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < folded.size()) {
    while (i < folded.size() && (folded[i] == ' ' || folded[i] == '\t')) ++i;
    size_t j = i;
    while (j < folded.size() && folded[j] != ' ' && folded[j] != '\t') ++j;
    if (j > i) words.push_back(folded.substr(i, j - i));
    i = j;
  }
  return words;
}

}  // namespace

// Works byte by byte and keeps the length. For example, "É" (C3 89) becomes C3 A9, "é". The byte
// after any 0xC3 is skipped, whether or not it was changed.
std::string GuideFold(const std::string& text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
    } else if (c == 0xC3 && i + 1 < out.size()) {
      // U+00C0-U+00DE, the multiplication sign U+00D7 excepted: the capital
      // letters of Latin-1, whose small forms are 0x20 further on.
      unsigned char d = static_cast<unsigned char>(out[i + 1]);
      if (d >= 0x80 && d <= 0x9E && d != 0x97) out[i + 1] = static_cast<char>(d + 0x20);
      ++i;
    }
  }
  return out;
}

void GuideSearch(const std::vector<std::pair<int, int>>& channels, const GuideQuery& query,
                 std::vector<GuideHit>* hits, size_t* total) {
  hits->clear();
  *total = 0;
  // A query that is empty or only blanks gives no hits and a total of 0.
  const std::vector<std::string> words = Words(GuideFold(query.text));
  if (words.empty()) return;

  struct Found {
    int64_t start;
    size_t channel;
    const Programme* p;
  };
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<Found> found;
  for (size_t c = 0; c < channels.size(); ++c) {
    const FileIndex* index = IndexOf(GuideFilePath(channels[c].first, channels[c].second));
    if (!index) continue;
    for (const Programme& p : index->programmes) {
      // A programme that ends at or before `from` is skipped.
      if (ClockSum(p.start, p.duration) <= query.from) continue;
      // Category 0 accepts all programmes; otherwise the high nibble of the programme's byte must
      // equal it.
      if (query.category && (p.category >> 4) != query.category) continue;
      bool all = true;
      for (const std::string& w : words)
        if (p.folded.find(w) == std::string::npos) {
          all = false;
          break;
        }
      if (all) found.push_back({p.start, c, &p});
    }
  }
  *total = found.size();
  // Ties on start go to list order. Within one channel, file order is kept, because each index is
  // stably sorted and walked in order.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.start != b.start ? a.start < b.start : a.channel < b.channel;
  });
  // A limit of 0 returns no hits but still reports the total.
  if (found.size() > query.limit) found.resize(query.limit);
  for (const Found& f : found) {
    GuideHit h;
    h.serviceId = channels[f.channel].first;
    h.frequency = channels[f.channel].second;
    h.start = f.p->start;
    h.duration = f.p->duration;
    h.category = f.p->category;
    h.title = f.p->title;
    h.description = f.p->description;
    hits->push_back(std::move(h));
  }
}

void GuideSearchClear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_files.clear();
}

size_t GuideSearchFiles() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_files.size();
}

// Takes effect from the next IndexOf call.
void GuideSearchSetSettle(int64_t ns) { g_settleNs.store(ns); }

}  // namespace orvodtv
