// orvodtv-lineup: the TV server for media centres (Kodi, Jellyfin, Plex):
// an M3U playlist, an XMLTV guide, a stream per channel and an
// HDHomeRun-compatible tuner, behind a network allow list.
//
// It runs as its own unprivileged user and is off until the settings file
// switches it on; the file is looked at twice a second, so the settings
// page turns it on, off or to another port without a restart.  It reaches
// the daemon only through its HTTP API and reads the channel list, guide
// files and video facts, which any user may read.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "lineup/catalog.h"
#include "lineup/server.h"
#include "lineup/settings.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// The settings file's identity: a change of any of these is a new file.
std::string Identity(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "none";
  return std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

long Number(const char* name, long def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return end && *end == '\0' && n >= 0 ? n : def;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  setvbuf(stderr, nullptr, _IOLBF, 0);

  std::string machine_id;
  fileio::ReadFile(paths::MachineIdFile(), machine_id);
  lineup::ServerOptions base;
  base.device_id = lineup::InstallationDeviceId(machine_id);
  // Tests shorten the linger and move discovery off the fixed port.
  base.discovery_port = static_cast<int>(Number("ORVODTV_LINEUP_DISCOVERY_PORT", 65001));
  base.linger = std::chrono::milliseconds(Number("ORVODTV_LINEUP_LINGER_MS", 10000));

  const std::string path = paths::LineupConfFile();
  std::string seen;
  std::unique_ptr<lineup::Server> server;
  lineup::Settings running;
  fprintf(stderr, "orvodtv-lineup: device %08X, settings %s\n", base.device_id, path.c_str());
  while (!g_stop) {
    std::string id = Identity(path);
    if (id != seen) {
      seen = id;
      lineup::Settings s = lineup::LoadSettings(path);
      if (!s.error.empty()) fprintf(stderr, "orvodtv-lineup: %s: %s\n", path.c_str(), s.error.c_str());
      bool same = server && s.enabled && s.port == running.port &&
                  s.networks_text == running.networks_text;
      if (!same) {
        if (server) fprintf(stderr, "orvodtv-lineup: stopped\n");
        server.reset();
        if (s.enabled) {
          lineup::ServerOptions o = base;
          o.settings = s;
          std::string error;
          server = lineup::Server::Start(o, &error);
          if (!error.empty()) fprintf(stderr, "orvodtv-lineup: %s\n", error.c_str());
          if (server) fprintf(stderr, "orvodtv-lineup: listening on port %d\n", s.port);
          // A port that cannot be opened now is tried again at the next change.
        }
        running = s;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  server.reset();
  curl_global_cleanup();
  return 0;
}
