// server: the lineup server's HTTP interface (playlist, guide, streams,
// HDHomeRun documents) and HDHomeRun's UDP discovery, both behind the
// network allow list.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "lineup/relay.h"
#include "lineup/settings.h"

namespace lineup {

struct ServerOptions {
  Settings settings;
  uint32_t device_id = 0;
  std::chrono::milliseconds linger{10000};
  size_t max_queue = 8u << 20;
  int discovery_port = 65001;  // 0: no UDP discovery
};

class Server {
 public:
  // Null when the HTTP port cannot be opened (the reason in `error`).  A
  // discovery port that is taken leaves discovery off and the rest on.
  static std::unique_ptr<Server> Start(const ServerOptions& options, std::string* error);
  ~Server();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// HDHomeRun discovery packets (exposed for the tests).  A request is
// answered when its CRC holds and the device type and id it asks for are
// ours or the wildcard; `base` is the HTTP interface's address.
bool DiscoveryReply(const uint8_t* req, size_t n, uint32_t device_id, const std::string& base,
                    std::string* reply);
uint32_t Crc32(const uint8_t* p, size_t n);

}  // namespace lineup
