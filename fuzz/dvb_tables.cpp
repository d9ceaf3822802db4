// dvb_tables: the table reader fed whatever a tuner or a capture might
// deliver.  The input is cut into 188-byte packets with the sync byte set
// (so every packet reaches the section assembly); the reader must neither
// crash nor hang, and what it reports must be fit for the files written
// from it: UTF-8 names without line breaks once made titles, events in
// start order, completeness only for what it holds.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "receiver/dvb/receive.h"
#include "receiver/dvb/tables.h"
#include "receiver/dvb/text.h"

namespace {

bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> ts((size + 187) / 188 * 188, 0xFF);
  if (size) memcpy(ts.data(), data, size);
  for (size_t i = 0; i < ts.size(); i += 188) ts[i] = 0x47;
  dvb::TableReader r;
  r.FeedPackets(ts.data(), ts.size() / 188);

  for (const dvb::ServiceInfo& s : r.Services()) {
    FZ_CHECK(ValidUtf8(s.name) && ValidUtf8(s.provider), "names are UTF-8");
    std::string t = dvb::ChannelTitle(s.name);
    FZ_CHECK(t.find(':') == std::string::npos && t.find('\n') == std::string::npos,
             "a title fits a channel line");
    FZ_CHECK(t.size() <= 96, "a title is bounded");
  }
  for (const dvb::FoundService& f : dvb::ServicesOf(r))
    FZ_CHECK(!f.title.empty() && ValidUtf8(f.title), "every listed service has a title");
  for (int sid : r.EitServices()) {
    long long last = -1;
    for (const dvb::Event& e : r.Events(sid)) {
      FZ_CHECK(e.start >= last, "events in start order");
      FZ_CHECK(e.start >= 0 && e.duration >= 0, "undefined times are left out");
      FZ_CHECK(ValidUtf8(e.name) && ValidUtf8(e.short_text) && ValidUtf8(e.extended), "texts are UTF-8");
      last = e.start;
    }
    if (r.ScheduleComplete(sid)) FZ_CHECK(r.HasSchedule(sid), "complete only what it holds");
  }
  if (r.PmtsComplete()) FZ_CHECK(r.PatComplete(), "PMTs complete only under a complete PAT");
  // The first bytes as one broadcast text field (a descriptor's length byte
  // bounds one to 255).
  FZ_CHECK(ValidUtf8(dvb::TextToUtf8(data, std::min<size_t>(size, 255))), "text decodes to UTF-8");
  return 0;
}
