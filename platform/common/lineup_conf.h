// lineup_conf: the lineup server's settings file (switch, port, allowed
// networks) and the network allow list it holds.  The server applies it;
// the settings page (videofolder.cgi) shows it and saves only what the
// server would accept.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lineupconf {

// One allowed network: an address prefix of IPv4 or IPv6.
struct Network {
  int family = 0;          // AF_INET or AF_INET6
  uint8_t addr[16] = {};   // network bytes (4 used for IPv4)
  int prefix = 0;          // prefix length in bits
};

// Loopback and the private ranges: what a household network uses.
extern const char kDefaultNetworks[];

// Reads "a.b.c.d/n", "a.b.c.d", "x::y/n" or "x::y".  False for anything else
// (a prefix longer than the address, a host part, letters).
bool ParseNetwork(const std::string& text, Network* out);

// Reads a list separated by commas, blanks or line breaks; false with the
// first item it could not read in `bad`.
bool ParseNetworks(const std::string& text, std::vector<Network>* out, std::string* bad);

// Whether the address falls in one of the networks.  An IPv4 address that
// arrives mapped into IPv6 (::ffff:a.b.c.d, a dual-stack socket) counts as
// the IPv4 address.
bool Allowed(const std::vector<Network>& nets, const struct sockaddr* addr);

// The port HDHomeRun clients expect streams on.
constexpr int kDefaultPort = 5004;

struct Settings {
  bool enabled = false;
  int port = kDefaultPort;
  std::string networks_text = kDefaultNetworks;
  std::vector<Network> networks;
  std::string error;  // why the file could not be used ("" when it could)
};

// The settings file as it is now.  A missing file is the defaults (off); a
// file that cannot be read whole keeps the server off and says why.
Settings LoadSettings(const std::string& path);

}  // namespace lineupconf
