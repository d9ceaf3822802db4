// guide_index: a window of a guide file from a cached index of the file.
// See guide_index.h.
#include "daemon/api/guide_index.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"

namespace orvodtv {

namespace {

// A file whose last change is more recent than this may still change again
// without its times showing it: file times tick coarsely (a jiffy, a second
// on some file systems), and a replacement may reuse the inode number and
// have the same size.  Such a file is read whole and compared with the
// index by a hash of its bytes, until it has stood still this long.
constexpr int64_t kGuideSettleNs = 2000000000;
std::atomic<int64_t> g_guideSettleNs{kGuideSettleNs};
// Bounds of the cache: one index costs 16 bytes per event, so a month of a
// channel with a programme every 30 seconds still fits.
constexpr size_t kGuideCacheFiles = 16;
constexpr size_t kGuideCacheBytes = 2u << 20;
// Events closer together than this in the file are read with one pread.
constexpr uint32_t kGuideReadGap = 4096;

using GuideIdentity = fileio::FileIdentity;
using fileio::IdentityOf;

// One element of "eventdata": its start time and where its text lies.
// `length` 0 marks an element that is not an object (nothing to read back).
struct GuideEntry {
  int64_t start;
  uint32_t offset;
  uint32_t length;
};

struct GuideIndexFile {
  GuideIdentity id;
  uint64_t hash = 0;    // of the whole text, for a file not yet settled
  bool parses = false;  // the whole-file parse's verdict
  int64_t last = 0;
  std::vector<GuideEntry> entries;  // by start time, then file order

  size_t bytes() const { return sizeof *this + entries.capacity() * sizeof(GuideEntry); }
};

using GuideIndexPtr = std::shared_ptr<const GuideIndexFile>;

std::mutex g_guideMu;
// Most recently used first.
std::list<std::pair<std::string, GuideIndexPtr>> g_guideCache;

GuideIndexPtr GuideCacheFind(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_guideMu);
  for (auto it = g_guideCache.begin(); it != g_guideCache.end(); ++it) {
    if (it->first != path) continue;
    g_guideCache.splice(g_guideCache.begin(), g_guideCache, it);
    return g_guideCache.front().second;
  }
  return nullptr;
}

void GuideCacheDrop(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_guideMu);
  g_guideCache.remove_if([&](const auto& e) { return e.first == path; });
}

size_t GuideCacheBytesLocked() {
  size_t bytes = 0;
  for (const auto& e : g_guideCache) bytes += e.second->bytes();
  return bytes;
}

void GuideCachePut(const std::string& path, GuideIndexPtr index) {
  std::lock_guard<std::mutex> lock(g_guideMu);
  g_guideCache.remove_if([&](const auto& e) { return e.first == path; });
  if (index->bytes() > kGuideCacheBytes) return;
  g_guideCache.emplace_front(path, std::move(index));
  while (g_guideCache.size() > kGuideCacheFiles || GuideCacheBytesLocked() > kGuideCacheBytes)
    g_guideCache.pop_back();
}

// Whether the file's last change lies far enough back for its identity to
// tell it from any later version.  File times are the kernel's real time,
// not the daemon's clock (which tests and the clock offset may move), so
// this asks the real clock.
bool GuideSettled(const GuideIdentity& id) {
  // The change time, not the modification time: only the kernel sets it.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return id.ctimeNs <= fileio::Nanoseconds(now) - g_guideSettleNs.load();
}

bool GuideReadAll(int fd, std::string& text) {
  text.clear();
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      text.clear();
      return false;
    }
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// Parses the whole text, fills `out` from it and builds the file's index.
// The index is null when the text cannot be indexed (offsets past what an
// entry holds, or a value whose place the parser reported oddly): the file
// is then parsed whole on every read, as it always could be.
bool GuideParseWhole(const std::string& text, int64_t from, int64_t to, GuideWindow* out,
                     std::unique_ptr<GuideIndexFile>* index) {
  out->events.clear();
  out->last = 0;
  out->parsedWhole = true;
  auto built = std::make_unique<GuideIndexFile>();
  Json::Value root;
  if (!jsonx::Parse(text, root)) {
    *index = std::move(built);  // a verdict worth keeping too
    return false;
  }
  built->parses = true;
  // The parser reports places after a byte-order mark it skipped.
  const size_t base = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  bool indexable = text.size() <= UINT32_MAX;
  Json::Value none;
  Json::Value& events = root.isObject() ? root["eventdata"] : none;
  const Json::ArrayIndex n = events.isArray() ? events.size() : 0;
  if (indexable) built->entries.reserve(n);
  int64_t last = 0;
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    Json::Value& ev = events[i];
    const int64_t s = jsonx::Int64At(ev, "start_time");
    if (s > last) last = s;
    if (indexable) {
      const size_t begin = base + static_cast<size_t>(ev.getOffsetStart());
      const size_t end = base + static_cast<size_t>(ev.getOffsetLimit());
      if (!ev.isObject()) {
        built->entries.push_back({s, static_cast<uint32_t>(begin), 0});
      } else if (begin < end && end <= text.size() && text[begin] == '{' && text[end - 1] == '}') {
        built->entries.push_back(
            {s, static_cast<uint32_t>(begin), static_cast<uint32_t>(end - begin)});
      } else {
        indexable = false;
      }
    }
    if (s >= from && s < to) out->events.push_back(ev.isObject() ? std::move(ev) : Json::Value());
  }
  out->last = built->last = last;
  if (!indexable) {
    index->reset();
    return true;
  }
  std::sort(built->entries.begin(), built->entries.end(),
            [](const GuideEntry& a, const GuideEntry& b) {
              return a.start != b.start ? a.start < b.start : a.offset < b.offset;
            });
  built->entries.shrink_to_fit();
  *index = std::move(built);
  return true;
}

// The window from the index, reading only its events' text: from `text`
// when the caller holds the file's text already, else from the file.  False
// when the file no longer matches the index (changed in place since): the
// caller then parses it whole.
bool GuideReadIndexed(int fd, const std::string* text, const GuideIndexFile& index,
                      int64_t from, int64_t to, GuideWindow* out) {
  out->events.clear();
  out->last = index.last;
  out->parsedWhole = false;
  auto lo = std::lower_bound(index.entries.begin(), index.entries.end(), from,
                             [](const GuideEntry& e, int64_t t) { return e.start < t; });
  auto hi = std::lower_bound(lo, index.entries.end(), to,
                             [](const GuideEntry& e, int64_t t) { return e.start < t; });
  std::vector<GuideEntry> window(lo, hi);
  std::sort(window.begin(), window.end(),
            [](const GuideEntry& a, const GuideEntry& b) { return a.offset < b.offset; });
  out->events.reserve(window.size());
  std::string chunk, one;
  for (size_t i = 0; i < window.size();) {
    if (window[i].length == 0) {
      out->events.emplace_back();
      ++i;
      continue;
    }
    // One read for a run of events that lie close together in the file.
    size_t j = i + 1;
    uint64_t end = uint64_t{window[i].offset} + window[i].length;
    while (j < window.size() && window[j].length != 0 && window[j].offset <= end + kGuideReadGap) {
      end = std::max<uint64_t>(end, uint64_t{window[j].offset} + window[j].length);
      ++j;
    }
    const uint32_t first = window[i].offset;
    const std::string* source = text;
    uint64_t base = 0;
    if (!source) {
      chunk.resize(end - first);
      size_t got = 0;
      while (got < chunk.size()) {
        ssize_t r = pread(fd, &chunk[got], chunk.size() - got, static_cast<off_t>(first + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
      }
      source = &chunk;
      base = first;
    } else if (end > text->size()) {
      return false;
    }
    for (; i < j; ++i) {
      one.assign(*source, window[i].offset - base, window[i].length);
      Json::Value ev;
      if (!jsonx::Parse(one, ev) || !ev.isObject() ||
          jsonx::Int64At(ev, "start_time") != window[i].start)
        return false;
      out->events.push_back(std::move(ev));
    }
  }
  return true;
}

uint64_t GuideHash(const std::string& text) { return std::hash<std::string>()(text); }

}  // namespace

bool GuideIndexRead(const std::string& path, int64_t from, int64_t to, GuideWindow* out) {
  out->events.clear();
  out->last = 0;
  out->parsedWhole = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    GuideCacheDrop(path);
    return false;
  }
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const GuideIdentity id = regular ? IdentityOf(st) : GuideIdentity();
  GuideIndexPtr index = regular ? GuideCacheFind(path) : nullptr;
  if (index && !(index->id == id)) index = nullptr;

  // A settled file is known by its identity alone: reading the window is
  // all it costs.
  if (index && GuideSettled(id)) {
    bool ok = index->parses;
    if (ok && !GuideReadIndexed(fd, nullptr, *index, from, to, out)) {
      GuideCacheDrop(path);
      index = nullptr;
    } else {
      close(fd);
      return ok;
    }
  }

  std::string text;
  if (!GuideReadAll(fd, text)) {
    close(fd);
    GuideCacheDrop(path);
    return false;
  }
  const uint64_t hash = GuideHash(text);
  // A fresh file is known by its identity and its bytes: reading and
  // hashing them costs a few milliseconds, parsing them hundreds.
  if (index && text.size() == static_cast<size_t>(id.size) && hash == index->hash) {
    bool ok = index->parses;
    if (!ok || GuideReadIndexed(fd, &text, *index, from, to, out)) {
      close(fd);
      return ok;
    }
  }

  std::unique_ptr<GuideIndexFile> built;
  const bool ok = GuideParseWhole(text, from, to, out, &built);
  // Kept only when the text read is the file the identity describes.
  struct stat after;
  if (built && regular && fstat(fd, &after) == 0 && IdentityOf(after) == id &&
      text.size() == static_cast<size_t>(id.size)) {
    built->id = id;
    built->hash = hash;
    GuideCachePut(path, GuideIndexPtr(std::move(built)));
  } else {
    GuideCacheDrop(path);
  }
  close(fd);
  return ok;
}

void GuideIndexClear() {
  std::lock_guard<std::mutex> lock(g_guideMu);
  g_guideCache.clear();
}

void GuideIndexSetSettle(int64_t ns) { g_guideSettleNs.store(ns); }

void GuideIndexUsage(size_t* files, size_t* bytes) {
  std::lock_guard<std::mutex> lock(g_guideMu);
  *files = g_guideCache.size();
  *bytes = GuideCacheBytesLocked();
}

}  // namespace orvodtv
