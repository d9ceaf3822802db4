// guide_search: finding a programme in the whole guide (every channel of the
// list, every day the guide holds) by words of its title or description.
//
// A person types into a search field and expects an answer per keystroke; a
// week of eight channels is megabytes of guide text that take far longer to
// parse than to search.  So each guide file is parsed once into a compact
// index (start, length, category, title, description and their case-folded
// text) that is kept while the file's identity stays the same (a file changed
// within the last seconds is also compared by a hash of its bytes), and a
// search walks the indexes of the listed channels' files only.  The cache is
// bounded in files and safe to use from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvodtv {

struct GuideHit {
  int serviceId = 0;
  int frequency = 0;
  int64_t start = 0;
  int64_t duration = 0;
  int category = 0;  // the first content byte of the broadcast (level 1 << 4 | level 2), 0 none
  std::string title;
  std::string description;
};

struct GuideQuery {
  std::string text;     // words, all of which must appear (case-folded)
  int category = 0;     // 1-15: only programmes of that content level 1
  int64_t from = 0;     // only programmes that end after this
  size_t limit = 200;   // hits returned at most (the count goes on)
};

// Searches the guide files of `channels` ((service id, frequency), in list
// order).  Hits in start order, channels in list order on a tie; `total`
// counts every hit, also past the limit.
void GuideSearch(const std::vector<std::pair<int, int>>& channels, const GuideQuery& query,
                 std::vector<GuideHit>* hits, size_t* total);

// Case folding used on both sides: ASCII and the Latin-1 letters of UTF-8
// to lower case, everything else as it is.
std::string GuideFold(const std::string& text);

// Forgets every cached index; the number of files held.
void GuideSearchClear();
size_t GuideSearchFiles();

// How long a file must have stood still before its identity alone is
// trusted (2 s unless set; tests set 0).
void GuideSearchSetSettle(int64_t ns);

}  // namespace orvodtv
