// channel_line: the channel list's line format, DVB-T and DVB-T2.
#include "platform/common/channel_line.h"

#include <cstdlib>
#include <sstream>

namespace chanlist {

namespace {

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// A field "<prefix><decimal>" whose number lies in [lo, hi].
bool NumberField(const std::string& f, const char* prefix, int lo, int hi, int* out) {
  if (!StartsWith(f, prefix)) return false;
  std::string n = f.substr(std::char_traits<char>::length(prefix));
  if (n.empty() || n.size() > 5 || n.find_first_not_of("0123456789") != std::string::npos) return false;
  int v = std::atoi(n.c_str());
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The fields between the hierarchy and the PIDs: none (DVB-T), the two T2
// fields, and the channel number after either.  False for anything else:
// such a line is read for its three fields only.
bool Extras(const std::vector<std::string>& f, ChannelLine* c) {
  size_t i = 10, end = f.size() - 3;
  bool t2 = false;
  int stream_id = -1, number = 0;
  if (i < end && f[i] == kDeliveryT2) {
    // A PLP id is 8 bits.
    if (i + 1 >= end || !NumberField(f[i + 1], kStreamIdPrefix, 0, 255, &stream_id)) return false;
    t2 = true;
    i += 2;
  }
  // Logical channel numbers are 10 bits in every descriptor that sends them.
  if (i < end && NumberField(f[i], kNumberPrefix, 1, 1023, &number)) ++i;
  if (i != end) return false;
  c->t2 = t2;
  c->stream_id = stream_id;
  c->number = number;
  return true;
}

}  // namespace

std::string BandwidthName(long long hz) {
  if (hz == 1712000) return "BANDWIDTH_1_712_MHZ";
  if (hz > 0 && hz % 1000000 == 0 && hz <= 10000000)
    return "BANDWIDTH_" + std::to_string(hz / 1000000) + "_MHZ";
  return "BANDWIDTH_AUTO";
}

long long BandwidthHz(const std::string& name) {
  if (name == "BANDWIDTH_1_712_MHZ") return 1712000;
  if (!StartsWith(name, "BANDWIDTH_")) return 0;
  long long mhz = std::atoll(name.c_str() + 10);
  return mhz > 0 && mhz <= 10 && BandwidthName(mhz * 1000000) == name ? mhz * 1000000 : 0;
}

bool Parse(const std::string& raw, ChannelLine* out) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty() || line.find(':') == std::string::npos) return false;
  ChannelLine c;
  size_t start = 0;
  for (;;) {
    size_t at = line.find(':', start);
    c.fields.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  const std::vector<std::string>& f = c.fields;
  c.title = f.front();
  c.frequency = std::atoll(f[1].c_str());
  c.service_id = std::atoi(f.back().c_str());
  // The full forms: 13 fields for DVB-T, 15 with the two T2 fields, one
  // more with a channel number.
  if (f.size() >= 13 && f.size() <= 16 && Extras(f, &c)) {
    c.tuned = true;
    c.inversion = f[2];
    c.bandwidth = f[3];
    c.fec_hp = f[4];
    c.fec_lp = f[5];
    c.modulation = f[6];
    c.transmission = f[7];
    c.guard = f[8];
    c.hierarchy = f[9];
    c.vpid = std::atoi(f[f.size() - 3].c_str());
    c.apid = std::atoi(f[f.size() - 2].c_str());
  }
  *out = std::move(c);
  return true;
}

std::string Format(const ChannelLine& c) {
  std::ostringstream o;
  o << c.title << ':' << c.frequency << ':' << c.inversion << ':' << c.bandwidth << ':' << c.fec_hp
    << ':' << c.fec_lp << ':' << c.modulation << ':' << c.transmission << ':' << c.guard << ':'
    << c.hierarchy << ':';
  // A T2 line always names its PLP: the one the scan received is the one
  // to tune again, and 0 is the PLP of a single-PLP multiplex.
  if (c.t2) o << kDeliveryT2 << ':' << kStreamIdPrefix << (c.stream_id < 0 ? 0 : c.stream_id) << ':';
  if (c.number > 0) o << kNumberPrefix << c.number << ':';
  o << c.vpid << ':' << c.apid << ':' << c.service_id;
  return o.str();
}

std::vector<ChannelLine> ParseList(const std::string& text) {
  std::vector<ChannelLine> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    ChannelLine c;
    if (Parse(line, &c)) out.push_back(std::move(c));
  }
  return out;
}

bool FindByTitle(const std::string& list, const std::string& title, ChannelLine* out) {
  for (ChannelLine& c : ParseList(list))
    if (c.title == title) {
      *out = std::move(c);
      return true;
    }
  return false;
}

bool FindById(const std::string& list, int service_id, long long frequency, ChannelLine* out) {
  for (ChannelLine& c : ParseList(list))
    if (c.service_id == service_id && (frequency == 0 || c.frequency == frequency)) {
      *out = std::move(c);
      return true;
    }
  return false;
}

}  // namespace chanlist
