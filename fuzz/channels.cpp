// channels: channels.conf as the scanner (or a damaged disk) leaves it, read
// by the daemon's loader and its two lookups, all in memory.  Each entry must
// keep the title before the first colon of its line and integers for the
// numbers, and be found again by both lookups.
#include <cstdio>
#include <string>

#include "daemon/schedule/data.h"
#include "fuzz/support.h"
#include "platform/common/jsonx.h"

namespace orvodtv {

namespace {

// Lookups are checked on this many entries at each end of the list: each
// one searches the whole list, so checking every entry of a list of
// thousands of short lines would cost its square for no new code reached.
constexpr Json::ArrayIndex kLookupsEachEnd = 32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The loader reads a stream: the bytes are one in memory, not a file.
  DtvData d;
  {
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    FZ_CHECK(in != nullptr, "a stream opens on the bytes");
    d.readChannels(in);
    fclose(in);
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Json::ArrayIndex n = jsonx::Size(d.channels);
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    const Json::Value& c = d.channels[i];
    const std::string title = jsonx::StrAt(c, "title");
    FZ_CHECK(title.find(':') == std::string::npos, "a title stops at the first colon");
    FZ_CHECK(title.find('\n') == std::string::npos, "a title stays on its line");
    FZ_CHECK(text.find(title + ":") != std::string::npos, "a title comes from the file");
    FZ_CHECK(jsonx::IsInt(jsonx::Get(c, "id")) && jsonx::IsInt(jsonx::Get(c, "frequency")),
             "numbers are integers");
    if (i >= kLookupsEachEnd && i + kLookupsEachEnd < n) continue;
    const int id = jsonx::IntAt(c, "id"), frequency = jsonx::IntAt(c, "frequency");
    Json::Value out;
    FZ_CHECK(d.findLoadedChannel(id, frequency, out) == 0, "a listed channel is found");
    FZ_CHECK(jsonx::IntAt(out, "id") == id, "the channel found has the id asked for");
    const std::string uid = std::to_string(id) + "@" + std::to_string(frequency);
    int sid = 0, freq = 0;
    FZ_CHECK(ORVOVidara::ORVOVideoDTVParserUniqueId(uid.c_str(), &sid, &freq) == 0 && sid == id &&
                 freq == frequency,
             "a well-formed id splits");
    std::string found = "\n";  // no title holds a line feed
    FZ_CHECK(channelTitleIn(d.channels, sid, freq, found) == 0 && found != "\n" &&
                 text.find(found + ":") != std::string::npos,
             "a listed channel's title is found");
  }
  return 0;
}

}  // namespace orvodtv
