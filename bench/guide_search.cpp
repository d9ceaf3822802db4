// guide_search over a week of eight channels: seven channels of about 50
// programmes a day with descriptions of a few sentences and one channel of
// a programme every 30 seconds (20,160 events, the worst the virtual
// broadcaster sends), all in their guide files.  The action, which searches
// its cached index of the files, runs in alternating rounds with the
// reference it replaces: parsing every guide file and matching on each
// request, as a search without an index must.  Medians of the rounds and
// their ratio are printed; both must find the same number of programmes.
//
//   build/bin/bench_guide_search
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "daemon/api/actions.h"
#include "daemon/api/guide_search.h"
#include "daemon/core/state.h"
#include "daemon/schedule/guide_path.h"
#include "platform/common/clock.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace orvodtv {

namespace {

constexpr time_t kNow = 1718193600;  // Wednesday 12 June 2024, 12:00 UTC
constexpr time_t kMidnight = kNow - 12 * 3600;
constexpr int kFreq = 506000000;
constexpr int kRounds = 9;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

std::string Sentence(unsigned seed, size_t length) {
  static const char* words[] = {"the", "news", "weather", "report", "with", "live", "coverage",
                                "from", "studio", "guests", "discuss", "this", "week's", "events",
                                "documentary", "series", "episode", "season", "final", "drama"};
  std::string s;
  unsigned x = seed * 2654435761u;
  while (s.size() < length) {
    x = x * 1103515245u + 12345u;
    if (!s.empty()) s += ' ';
    s += words[(x >> 16) % 20];
  }
  s[0] = static_cast<char>(std::toupper(s[0]));
  return s + ".";
}

void WriteGuide(int sid, int every, size_t textLength) {
  Json::Value g;
  g["unique_id"] = std::to_string(sid) + "@" + std::to_string(kFreq);
  Json::Value& list = g["eventdata"] = Json::Value(Json::arrayValue);
  unsigned n = 0;
  for (int64_t t = kMidnight; t < kMidnight + 7 * 86400; t += every, ++n) {
    Json::Value e;
    e["start_time"] = Json::Int64(t);
    e["duration"] = every;
    e["event_id"] = n;
    e["event_name"] = n % 97 == 0 ? "Film: The Quiet Harbour" : Sentence(n + sid, 20);
    e["text_name"] = Sentence(n * 7 + sid, textLength);
    e["finalprogram"] = false;
    e["content"] = Json::Value(Json::arrayValue);
    e["content"].append(n % 97 == 0 ? 0x10 : 0x20);
    list.append(e);
  }
  fileio::WriteFileAtomic(GuideFilePath(sid, kFreq), jsonx::Compact(g));
}

// The reference: every guide file parsed and matched per request.
size_t ParseAndMatch(const std::vector<int>& sids, const std::string& word) {
  size_t found = 0;
  for (int sid : sids) {
    std::string text;
    if (!fileio::ReadFile(GuideFilePath(sid, kFreq), text)) continue;
    Json::Value g;
    if (!jsonx::Parse(text, g)) continue;
    for (const Json::Value& e : jsonx::Get(g, "eventdata")) {
      if (jsonx::Int64At(e, "start_time") + jsonx::Int64At(e, "duration") <= kNow) continue;
      std::string t = GuideFold(jsonx::StrAt(e, "event_name") + "\n" + jsonx::StrAt(e, "text_name"));
      if (t.find(word) != std::string::npos) ++found;
    }
  }
  return found;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int Main() {
  char tmpl[] = "/tmp/searchbench.XXXXXX";
  const std::string root = mkdtemp(tmpl);
  setenv("ORVODTV_ROOT", root.c_str(), 1);
  setenv("TZ", "UTC", 1);
  tzset();
  ClockSet(kNow);
  DaemonStateReset(0);
  for (const char* dir : {"/var", "/var/log", "/var/packages", "/var/packages/Vidara",
                          "/var/packages/Vidara/etc", "/var/packages/Vidara/etc/EPG"})
    mkdir((root + dir).c_str(), 0755);
  std::vector<int> sids;
  std::string list;
  for (int sid = 1; sid <= 8; ++sid) {
    sids.push_back(sid);
    list += "Channel " + std::to_string(sid) + ":" + std::to_string(kFreq) +
            ":INVERSION_AUTO:BANDWIDTH_8_MHZ:" + std::to_string(sid) + "\n";
    if (sid == 8)
      WriteGuide(sid, 30, 40);
    else
      WriteGuide(sid, 1800, 300);
  }
  fileio::WriteFileAtomic(paths::ChannelsFile(), list);
  size_t bytes = 0;
  for (int sid : sids) {
    struct stat sb;
    if (stat(GuideFilePath(sid, kFreq).c_str(), &sb) == 0) bytes += sb.st_size;
  }

  const std::string word = "harbour";
  std::vector<double> indexed, reference;
  size_t hitsIndexed = 0, hitsReference = 0;
  Json::Value warm;
  guideSearch(warm, word.c_str(), nullptr, nullptr);  // the first search builds the index
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    Json::Value reply;
    guideSearch(reply, word.c_str(), nullptr, nullptr);
    auto t1 = std::chrono::steady_clock::now();
    hitsReference = ParseAndMatch(sids, word);
    auto t2 = std::chrono::steady_clock::now();
    hitsIndexed = static_cast<size_t>(jsonx::Int64(jsonx::Get(reply, "total")));
    indexed.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    reference.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  GuideSearchClear();
  auto c0 = std::chrono::steady_clock::now();
  Json::Value cold;
  guideSearch(cold, word.c_str(), nullptr, nullptr);
  auto c1 = std::chrono::steady_clock::now();

  std::printf("guide_search over 8 channels x 7 days (%zu bytes of guide files), \"%s\", "
              "median of %d alternating rounds: indexed %.0f us, parse-every-file reference "
              "%.0f us, ratio %.3f; first search (index built) %.0f us; hits %zu / %zu\n",
              bytes, word.c_str(), kRounds, Median(indexed), Median(reference),
              Median(indexed) / Median(reference),
              std::chrono::duration<double, std::micro>(c1 - c0).count(), hitsIndexed,
              hitsReference);
  nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  return hitsIndexed == hitsReference ? 0 : 1;
}

}  // namespace orvodtv

int main() { return orvodtv::Main(); }
