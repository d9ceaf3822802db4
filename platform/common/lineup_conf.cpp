// lineup_conf: the lineup server's settings file and the network allow list.
#include "platform/common/lineup_conf.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"

namespace lineupconf {

const char kDefaultNetworks[] =
    "127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, ::1/128, fc00::/7, fe80::/10";

bool ParseNetwork(const std::string& text, Network* out) {
  std::string addr = text;
  int prefix = -1;
  size_t slash = text.find('/');
  if (slash != std::string::npos) {
    addr = text.substr(0, slash);
    std::string p = text.substr(slash + 1);
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos)
      return false;
    prefix = std::stoi(p);
  }
  Network n;
  if (inet_pton(AF_INET, addr.c_str(), n.addr) == 1) {
    n.family = AF_INET;
    // No prefix means a single host: 32 bits for IPv4, 128 for IPv6.
    if (prefix < 0) prefix = 32;
    if (prefix > 32) return false;
  } else if (inet_pton(AF_INET6, addr.c_str(), n.addr) == 1) {
    n.family = AF_INET6;
    if (prefix < 0) prefix = 128;
    if (prefix > 128) return false;
  } else {
    return false;
  }
  n.prefix = prefix;
  // A host part beside the prefix is most likely a typing error (the
  // network meant is not clear), so it is refused rather than masked.
  int bytes = n.family == AF_INET ? 4 : 16;
  for (int i = 0; i < bytes; ++i) {
    int keep = prefix - 8 * i;
    uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    if (n.addr[i] & ~mask) return false;
  }
  *out = n;
  return true;
}

bool ParseNetworks(const std::string& text, std::vector<Network>* out, std::string* bad) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    // Neighbouring separators give empty items, which are skipped, so "a, b" reads as two
    // networks; an empty text gives an empty list and true.
    size_t j = text.find_first_of(", \t\r\n", i);
    if (j == std::string::npos) j = text.size();
    std::string item = text.substr(i, j - i);
    i = j + 1;
    if (item.empty()) continue;
    Network n;
    if (!ParseNetwork(item, &n)) {
      if (bad) *bad = item;
      return false;
    }
    out->push_back(n);
  }
  return true;
}

namespace {

bool InNetwork(const Network& n, const uint8_t* a, int family) {
  if (n.family != family) return false;
  // For /20 the first 2 bytes compare whole, then the top 4 bits of byte 2; /32 and /128 return
  // before reading byte `full`, which would lie past the address.
  int full = n.prefix / 8, rest = n.prefix % 8;
  if (std::memcmp(n.addr, a, full) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (n.addr[full] & mask) == (a[full] & mask);
}

}  // namespace

bool Allowed(const std::vector<Network>& nets, const struct sockaddr* addr) {
  if (!addr) return false;
  uint8_t a[16];
  int family;
  if (addr->sa_family == AF_INET) {
    std::memcpy(a, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
    family = AF_INET;
  } else if (addr->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      // Bytes 12 to 15 of a mapped address hold the IPv4 address.
      std::memcpy(a, v6.s6_addr + 12, 4);
      family = AF_INET;
    } else {
      std::memcpy(a, v6.s6_addr, 16);
      family = AF_INET6;
    }
  } else {
    return false;
  }
  // The first match wins; an empty list allows no address.
  for (const Network& n : nets)
    if (InNetwork(n, a, family)) return true;
  return false;
}

Settings LoadSettings(const std::string& path) {
  Settings s;
  std::string text;
  // Any read failure, an absent file included, yields the defaults with an empty error; the
  // default text is parsed here because Settings starts with only its text.
  if (!fileio::ReadPlainFile(path, text)) {
    ParseNetworks(s.networks_text, &s.networks, nullptr);
    return s;
  }
  Json::Value v;
  // Text that parses to an array or a number is refused like unparsable text, and `enabled` stays
  // false.
  if (!jsonx::Parse(text, v) || !v.isObject()) {
    s.error = "the settings file is not a JSON object";
    return s;
  }
  s.enabled = jsonx::BoolAt(v, "enabled", false);
  const Json::Value& port = jsonx::Get(v, "port");
  // An absent or null port keeps the default; any other value must be an integer from 1 to 65535,
  // so "5004" as a string is refused.
  if (!port.isNull()) {
    int p = jsonx::Int(port, -1);
    if (!jsonx::IsInt(port) || p < 1 || p > 65535) {
      s.error = "the port is not a number from 1 to 65535";
      s.enabled = false;
      return s;
    }
    s.port = p;
  }
  const Json::Value& nets = jsonx::Get(v, "allowed_networks");
  // A value of any other type keeps the default list.
  if (nets.isString()) s.networks_text = nets.asString();
  std::string bad;
  // A bad item turns the server off but keeps the port; `networks` keeps the items read before it.
  if (!ParseNetworks(s.networks_text, &s.networks, &bad)) {
    s.error = "\"" + bad + "\" is not a network (such as 192.168.1.0/24)";
    s.enabled = false;
  }
  return s;
}

}  // namespace lineupconf
