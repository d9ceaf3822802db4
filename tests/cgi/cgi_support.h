// Support for the web API tests: a stand-in daemon that answers canned JSON
// and records what it was sent, a CGI request run in-process, and a real
// lighttpd serving the two programs from a temporary root.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace cgit {

// A tiny HTTP server on 127.0.0.1 standing in for orvodtv: every POST is
// answered with the reply set for its body (or `fallback`), and every body
// is recorded.  Sets ORVODTV_HTTP_PORT for the request library while alive.
class FakeDaemon {
 public:
  FakeDaemon();
  ~FakeDaemon();
  int port() const { return port_; }
  void answer(const std::string& body, const std::string& reply);
  std::vector<std::string> received() const;
  int count(const std::string& body) const;

 private:
  void serve();
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, std::string> replies_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// A request handed to a handler in-process.
struct Request {
  std::string user;    // REMOTE_USER; "" for none
  std::string method = "GET";
  std::string query;   // QUERY_STRING
  std::string body;    // standard input
  std::string content_type = "application/x-www-form-urlencoded";
  long content_length = -1;  // -1: the body's size
};

struct Response {
  bool ok = false;
  std::string raw;    // everything written
  std::string header; // up to the blank line
  Json::Value json;   // the parsed body (null when it is not JSON)
  bool json_ok = false;
};

// Sets the CGI environment for `req`, runs a handler H over it, parses what
// it wrote.
template <typename H>
Response RunHandler(const Request& req);

void SetCgiEnv(const Request& req);
Response ParseResponse(bool ok, const std::string& raw);

// Form encoding of one value.
std::string Enc(const std::string& v);
// "a=1&b=2" from pairs, values encoded.
std::string Form(const std::vector<std::pair<std::string, std::string>>& kv);

// Writes the privilege file and a share file into the root.
void WritePlatform(const th::TempRoot& root, const std::vector<std::string>& privileged,
                   const std::string& shares_json);

// Copies the built stand-in indexer programs into the root.
void InstallIndexers(const th::TempRoot& root);

// lighttpd from Debian with mod_cgi and mod_auth on a free loopback port,
// serving both programs twice: under /protected/ (HTTP basic login required,
// users from `users`) and under /open/ (no login).
class Lighttpd {
 public:
  Lighttpd(const th::TempRoot& root, const std::map<std::string, std::string>& users,
           int daemon_port);
  ~Lighttpd();
  bool started() const { return pid_ > 0; }
  int port() const { return port_; }
  // curl with optional "user:password"; `form` non-empty makes it a POST;
  // `headers` are added as they are ("Name: value").
  th::RunResult curl(const std::string& path, const std::string& userpass,
                     const std::string& form = "",
                     const std::vector<std::string>& headers = {}) const;
  // "http://127.0.0.1:<port>": the Origin of the server's own pages.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string error_log() const;

 private:
  const th::TempRoot& root_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace cgit

#include <sstream>

template <typename H>
cgit::Response cgit::RunHandler(const Request& req) {
  SetCgiEnv(req);
  std::istringstream in(req.body);
  std::ostringstream out;
  bool ok;
  {
    H handler(in, out);
    ok = handler.Run();
  }
  return ParseResponse(ok, out.str());
}
