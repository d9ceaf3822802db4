// The lineup server and its clients for the cases (see lineup_support.h).
#include "tests/lineup/lineup_support.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>

namespace lt {

Lineup::Lineup(const th::TempRoot& root, int daemon_port, int port, int discovery_port, int linger_ms)
    : root_(root), port_(port) {
  root_.write("/var/packages/Vidara/etc/lineup.conf",
              "{\"enabled\":true,\"port\":" + std::to_string(port) + "}");
  log_path_ = root_.at("/var/log/orvodtv-lineup.log");
  server_ = std::make_unique<th::Background>(
      std::vector<std::string>{th::BinDir() + "/orvodtv-lineup"},
      std::map<std::string, std::string>{
          {"ORVODTV_ROOT", root_.path()},
          {"ORVODTV_HTTP_PORT", std::to_string(daemon_port)},
          {"ORVODTV_LINEUP_DISCOVERY_PORT", std::to_string(discovery_port)},
          {"ORVODTV_LINEUP_LINGER_MS", std::to_string(linger_ms)},
          {"TZ", "UTC"}},
      log_path_);
  started_ = server_->started() && th::WaitFor([&] { return Get(Url("/")).status == 200; },
                                      std::chrono::milliseconds(15000));
}

Lineup::~Lineup() { server_->stop(SIGTERM); }

void Lineup::Configure(const std::string& json) {
  root_.write("/var/packages/Vidara/etc/lineup.conf", json);
}

std::string Lineup::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string Lineup::log() const { return "--- lineup server's log ---\n" + root_.read("/var/log/orvodtv-lineup.log"); }

namespace {
struct WatchState {
  std::atomic<bool>* stop;
  std::atomic<size_t>* bytes;
};
size_t Count(char*, size_t s, size_t n, void* arg) {
  auto* w = static_cast<WatchState*>(arg);
  if (*w->stop) return 0;
  *w->bytes += s * n;
  return s * n;
}
int Progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return *static_cast<WatchState*>(arg)->stop ? 1 : 0;
}
}  // namespace

Watcher::Watcher(const std::string& url) {
  thread_ = std::thread([this, url] {
    WatchState w{&stop_, &bytes_};
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Count);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &w);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &w);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    status_ = code;
    curl_easy_cleanup(c);
    done_ = true;
  });
}

Watcher::~Watcher() { Stop(); }

void Watcher::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace lt
