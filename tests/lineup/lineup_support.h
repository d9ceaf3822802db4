// The lineup server started in a test root beside the real daemon, and the
// clients the cases use: plain requests, streams that count their bytes,
// the real client programs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/harness.h"

namespace lt {

// Replies and requests are the tests' common client's (tests/support).
using Reply = th::HttpReply;

// One GET (or `method`) to url, with extra headers ("Name: value").
inline Reply Get(const std::string& url, const std::vector<std::string>& headers = {},
                 const std::string& method = "GET") {
  return th::Fetch(url, method, headers);
}

class Lineup {
 public:
  // Writes lineup.conf (on, `port`, `networks` unless empty) and starts
  // build/bin/orvodtv-lineup against the daemon on `daemon_port`.
  Lineup(const th::TempRoot& root, int daemon_port, int port, int discovery_port,
         int linger_ms = 1500);
  ~Lineup();
  bool Started() const { return started_; }
  // A new settings file; waits until the server answers as `ready` says.
  void Configure(const std::string& json);
  std::string Url(const std::string& path) const;
  int port() const { return port_; }
  std::string log() const;

 private:
  const th::TempRoot& root_;
  int port_;
  std::unique_ptr<th::Background> server_;
  bool started_ = false;
  std::string log_path_;
};

// A client reading a stream in a thread of its own until Stop().
class Watcher {
 public:
  explicit Watcher(const std::string& url);
  ~Watcher();
  void Stop();
  long status() const { return status_; }
  size_t bytes() const { return bytes_; }
  bool done() const { return done_; }

 private:
  std::atomic<bool> stop_{false}, done_{false};
  std::atomic<long> status_{0};
  std::atomic<size_t> bytes_{0};
  std::thread thread_;
};

}  // namespace lt
