// channels: the channel list channels.conf that the scanner writes, parsed
// afresh on every use into DtvData::channels, and the two lookups on it.
//
// A line is "title:frequency:...:service id"; only the first, second and last
// fields matter, and the channel number where the line has one.  Lines are
// read whole: a DVB-T2 line with a long service name and a channel number
// passes 255 characters, and a piece of it would give another service id.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "daemon/schedule/data.h"
#include "platform/common/channel_line.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace orvodtv {

namespace {

// Leading decimal number of `text` as atoi reads it (blanks, sign, digits;
// no digits give 0), pinned to the int range.
int LeadingInt(const char* text) {
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

bool DtvData::loadChannels(const std::string& path) {
  channelsLoaded = false;
  if (path.empty()) return false;
  FILE* raw = fopen(path.c_str(), "re");
  if (!raw) return false;
  std::unique_ptr<FILE, FileCloser> file(raw);
  readChannels(file.get());
  channelsLoaded = true;
  return true;
}

void DtvData::readChannels(FILE* file) {
  channels = Json::Value(Json::arrayValue);
  char* buf = nullptr;
  size_t cap = 0;
  struct Freer {
    char** p;
    ~Freer() { free(*p); }
  } freer{&buf};
  while (getline(&buf, &cap, file) >= 0) {
    const char* line = buf;
    const char* first = std::strchr(line, ':');
    if (line[0] == '\0' || !first) continue;
    const char* last = std::strrchr(line, ':');
    Json::Value entry(Json::objectValue);
    entry["title"] = std::string(line, static_cast<size_t>(first - line));
    // The number stops at the next colon or the line end by itself.
    entry["frequency"] = LeadingInt(first + 1);
    entry["id"] = LeadingInt(last + 1);
    // The broadcaster's channel number, where the scan wrote one.
    chanlist::ChannelLine parsed;
    if (chanlist::Parse(line, &parsed) && parsed.number > 0) entry["number"] = parsed.number;
    channels.append(entry);
  }
}

int DtvData::findChannel(int serviceId, int frequency, Json::Value& out) {
  loadChannels(paths::ChannelsFile());
  return findLoadedChannel(serviceId, frequency, out);
}

int DtvData::findLoadedChannel(int serviceId, int frequency, Json::Value& out) const {
  for (Json::ArrayIndex i = 0; i < jsonx::Size(channels); ++i) {
    const Json::Value& c = channels[i];
    const Json::Value& id = jsonx::Get(c, "id");
    if (!jsonx::IsInt(id) || jsonx::Int(id) != serviceId) continue;
    if (frequency != 0 && jsonx::IntAt(c, "frequency") != frequency) continue;
    out = c;
    return 0;
  }
  return -1;
}

int channelTitle(const char* uniqueId, std::string& title) {
  int serviceId = 0, frequency = 0;
  if (!uniqueId || ORVOVidara::ORVOVideoDTVParserUniqueId(uniqueId, &serviceId, &frequency) != 0)
    return -1;
  DtvData data;
  data.loadChannels(paths::ChannelsFile());
  return channelTitleIn(data.channels, serviceId, frequency, title);
}

int channelTitleIn(const Json::Value& channels, int serviceId, int frequency, std::string& title) {
  for (Json::ArrayIndex i = 0; i < jsonx::Size(channels); ++i) {
    const Json::Value& c = channels[i];
    if (jsonx::IntAt(c, "id") == serviceId && jsonx::IntAt(c, "frequency") == frequency) {
      // Callers hand a 4096-byte buffer: a title keeps at most 4095 bytes.
      title = jsonx::StrAt(c, "title").substr(0, 4095);
      return 0;
    }
  }
  return 0;
}

}  // namespace orvodtv
