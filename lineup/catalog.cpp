// catalog: channels for media centres, the playlist, the HDHomeRun documents
// and the HDHomeRun device id.
#include "lineup/catalog.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "platform/common/channel_id.h"
#include "platform/common/channel_line.h"
#include "platform/common/jsonx.h"

namespace lineup {

std::string Channel::key() const {
  return chanid::Make(service_id, frequency).text();
}

// XMLTV's validator wants ids of dotted words (letters, digits, '-'), so the
// '@' of the daemon's key cannot be used.
std::string Channel::xmltv_id() const {
  return std::to_string(service_id) + "." + std::to_string(frequency) + ".orvodtv";
}

namespace {

bool WholeNumber(const std::string& s, int64_t* out) {
  if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = std::stoll(s);
  return true;
}

}  // namespace

// The list's line format is the scanner's; the title, the frequency, the
// channel number, the video PID and the service id are used here.
std::vector<Channel> ReadChannels(const std::string& channels_text,
                                  const std::string& videoinfo_text) {
  Json::Value facts;
  jsonx::Parse(videoinfo_text, facts);
  std::vector<Channel> list;
  std::vector<int> sent;  // the number each channel's line carries, 0: none
  std::istringstream in(channels_text);
  std::string line;
  while (std::getline(in, line)) {
    chanlist::ChannelLine parsed;
    if (!chanlist::Parse(line, &parsed)) continue;
    const std::vector<std::string>& f = parsed.fields;
    // Hand-made lists may hold "title:frequency:sid" lines, as tune reads them.
    if (f.size() < 3 || f[0].empty()) continue;
    int64_t freq = 0, sid = 0, vpid = 0;
    if (!WholeNumber(f[1], &freq) || !WholeNumber(f.back(), &sid) || sid <= 0 || sid > 65535 ||
        freq <= 0)
      continue;
    Channel c;
    c.title = f[0];
    c.frequency = freq;
    c.service_id = static_cast<int>(sid);
    c.radio = f.size() >= 4 && WholeNumber(f[f.size() - 3], &vpid) && vpid == 0;
    for (Json::ArrayIndex i = 0; i < jsonx::Size(facts); ++i) {
      const Json::Value& e = jsonx::At(facts, i);
      const Json::Value& ef = jsonx::Get(e, "frequency");
      if (jsonx::IntAt(e, "service_id") == c.service_id &&
          (!jsonx::IsInt64(ef) || jsonx::Int64(ef) == c.frequency))
        c.hd = jsonx::IntAt(e, "height") >= 720;
    }
    sent.push_back(parsed.number);
    list.push_back(c);
  }
  // A client tunes by number (/auto/v<n>), so every number must be unique
  // and must not move when the list is read again.  A channel keeps the
  // number its broadcaster gave it; the first of two lines with one number
  // keeps it.  Channels without a number of their own (none sent, or taken)
  // follow the highest number in list order: a list without any numbers
  // is numbered by position, and a channel that is numbered never changes
  // because an unnumbered one came or went.
  std::set<int> taken;
  int highest = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (sent[i] <= 0 || !taken.insert(sent[i]).second) continue;
    list[i].number = sent[i];
    highest = std::max(highest, sent[i]);
  }
  for (Channel& c : list)
    if (c.number == 0) c.number = ++highest;
  std::stable_sort(list.begin(), list.end(),
                   [](const Channel& a, const Channel& b) { return a.number < b.number; });
  return list;
}

const Channel* ByNumber(const std::vector<Channel>& list, const std::string& number) {
  int64_t n = 0;
  if (!WholeNumber(number, &n)) return nullptr;
  for (const Channel& c : list)
    if (c.number == n) return &c;
  return nullptr;
}

const Channel* ByKey(const std::vector<Channel>& list, const std::string& key) {
  for (const Channel& c : list)
    if (c.key() == key) return &c;
  return nullptr;
}

std::string StreamPath(const Channel& c) { return "/stream/" + c.key(); }

namespace {

// An M3U attribute value is quoted; a quote or line break in a title would
// end it early or start a new entry.
std::string AttrValue(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '"') out += '\'';
    else if (ch == '\n' || ch == '\r') out += ' ';
    else out += ch;
  }
  return out;
}

std::string WithUserinfo(const std::string& base, const std::string& userinfo) {
  if (userinfo.empty()) return base;
  size_t p = base.find("://");
  if (p == std::string::npos) return base;
  return base.substr(0, p + 3) + userinfo + "@" + base.substr(p + 3);
}

}  // namespace

std::string M3u(const std::vector<Channel>& list, const std::string& base,
                const std::string& userinfo) {
  std::string out = "#EXTM3U\n";
  std::string b = WithUserinfo(base, userinfo);
  for (const Channel& c : list) {
    std::string name = AttrValue(c.title);
    out += "#EXTINF:-1 tvg-id=\"" + c.xmltv_id() + "\" tvg-chno=\"" + std::to_string(c.number) +
           "\" tvg-name=\"" + name + "\" group-title=\"" + (c.radio ? "Radio" : "TV") + "\"" +
           (c.radio ? " radio=\"true\"" : "") + "," + name + "\n";
    out += b + StreamPath(c) + "\n";
  }
  return out;
}

std::string DiscoverJson(uint32_t device_id, const std::string& base) {
  char id[16];
  snprintf(id, sizeof id, "%08X", device_id);
  Json::Value v(Json::objectValue);
  v["FriendlyName"] = "orvodtv";
  v["Manufacturer"] = "orvodtv";
  v["ModelNumber"] = "HDHR-DVBT";
  v["FirmwareName"] = "orvodtv_dvbt";
  v["FirmwareVersion"] = "20261216";
  v["DeviceID"] = id;
  v["DeviceAuth"] = id;
  v["TunerCount"] = 1;
  v["BaseURL"] = base;
  v["LineupURL"] = base + "/lineup.json";
  return jsonx::Compact(v) + "\n";
}

std::string LineupJson(const std::vector<Channel>& list, const std::string& base) {
  Json::Value v(Json::arrayValue);
  for (const Channel& c : list) {
    Json::Value e(Json::objectValue);
    e["GuideNumber"] = std::to_string(c.number);
    e["GuideName"] = c.title;
    e["URL"] = base + "/auto/v" + std::to_string(c.number);
    if (c.hd) e["HD"] = 1;
    v.append(e);
  }
  return jsonx::Compact(v) + "\n";
}

std::string LineupStatusJson() {
  Json::Value v(Json::objectValue);
  v["ScanInProgress"] = 0;
  v["ScanPossible"] = 0;
  v["Source"] = "Antenna";
  Json::Value sources(Json::arrayValue);
  sources.append("Antenna");
  v["SourceList"] = sources;
  return jsonx::Compact(v) + "\n";
}

namespace {
const uint8_t kCheckTable[16] = {0xA, 0x5, 0xF, 0x6, 0x7, 0xC, 0x1, 0xB,
                                 0x9, 0x2, 0x8, 0xD, 0x4, 0x3, 0xE, 0x0};

uint8_t CheckOfFirstSeven(uint32_t id) {
  uint8_t c = 0;
  c ^= kCheckTable[(id >> 28) & 0xF];
  c ^= (id >> 24) & 0xF;
  c ^= kCheckTable[(id >> 20) & 0xF];
  c ^= (id >> 16) & 0xF;
  c ^= kCheckTable[(id >> 12) & 0xF];
  c ^= (id >> 8) & 0xF;
  c ^= kCheckTable[(id >> 4) & 0xF];
  return c;
}
}  // namespace

bool ValidDeviceId(uint32_t id) { return (CheckOfFirstSeven(id) ^ (id & 0xF)) == 0; }

uint32_t DeviceIdFrom(uint64_t seed) {
  uint32_t id = static_cast<uint32_t>(seed ^ (seed >> 32)) & 0xFFFFFFF0u;
  // Ids starting with 0 or F are read as "any device" by some clients.
  if ((id >> 28) == 0 || (id >> 28) == 0xF) id = (id & 0x0FFFFFF0u) | 0x10000000u;
  return id | CheckOfFirstSeven(id);
}

uint32_t InstallationDeviceId(const std::string& machine_id_text) {
  // FNV-1a over the machine id and our own name: another program deriving
  // an id from the same machine id gets a different one.
  uint64_t h = 1469598103934665603ull;
  for (char ch : machine_id_text + "/orvodtv-lineup") {
    if (ch == '\n' || ch == ' ') continue;
    h ^= static_cast<uint8_t>(ch);
    h *= 1099511628211ull;
  }
  return DeviceIdFrom(h);
}

namespace {

int B64(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string PercentEncode(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace

std::string BasicUserinfo(const char* authorization) {
  if (!authorization || strncasecmp(authorization, "Basic ", 6) != 0) return "";
  std::string decoded;
  int bits = 0, acc = 0;
  for (const char* p = authorization + 6; *p && *p != '='; ++p) {
    if (*p == ' ') continue;
    int v = B64(*p);
    if (v < 0) return "";
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      decoded += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  size_t colon = decoded.find(':');
  if (colon == std::string::npos || decoded.size() > 1024) return "";
  return PercentEncode(decoded.substr(0, colon)) + ":" + PercentEncode(decoded.substr(colon + 1));
}

}  // namespace lineup
