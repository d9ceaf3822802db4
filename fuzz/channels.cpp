// channels: channels.conf as the scanner (or a damaged disk) leaves it, read
// by the daemon's loader and its two lookups.  Each entry must keep the
// title before the first colon of its line and integers for the numbers.
#include <string>

#include "daemon/schedule/data.h"
#include "fuzz/support.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace orvodtv {

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::Root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::WriteFile(paths::ChannelsFile(), data, size);
  DtvData d;
  FZ_CHECK(d.loadChannels(paths::ChannelsFile()), "an existing file loads");
  const std::string text(reinterpret_cast<const char*>(data), size);
  // findChannel reloads its own DtvData's list: the lookups use another one.
  DtvData lookup;
  for (Json::ArrayIndex i = 0; i < jsonx::Size(d.channels); ++i) {
    const Json::Value& c = d.channels[i];
    const std::string title = jsonx::StrAt(c, "title");
    FZ_CHECK(title.find(':') == std::string::npos, "a title stops at the first colon");
    FZ_CHECK(title.find('\n') == std::string::npos, "a title stays on its line");
    FZ_CHECK(text.find(title + ":") != std::string::npos, "a title comes from the file");
    FZ_CHECK(jsonx::IsInt(jsonx::Get(c, "id")) && jsonx::IsInt(jsonx::Get(c, "frequency")),
             "numbers are integers");
    Json::Value out;
    FZ_CHECK(lookup.findChannel(jsonx::IntAt(c, "id"), jsonx::IntAt(c, "frequency"), out) == 0,
             "a listed channel is found");
    std::string found;
    const std::string uid =
        std::to_string(jsonx::IntAt(c, "id")) + "@" + std::to_string(jsonx::IntAt(c, "frequency"));
    FZ_CHECK(channelTitle(uid.c_str(), found) == 0, "a well-formed id splits");
  }
  return 0;
}

}  // namespace orvodtv
