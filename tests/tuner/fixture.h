// Shared fixture of the tuner tests: a temporary root with the stand-in
// programs linked in as the package's tune, cvlc, scan and orvodvbepg, a
// frontend node that opens (a plugged-in dongle), a channel on a service id
// that no other test uses at the same time, a fake ffmpeg that reports an
// H.264 picture, and a share folder for recordings.
#pragma once

#include <arpa/inet.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/common/jsonx.h"
#include "tests/support/harness.h"

namespace orvodtv {

namespace tunertest {

constexpr int kFrequency = 506000000;
constexpr int kNobody = 65534;  // a user with a primary group other than 0

inline Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  jsonx::Parse(text, v);
  return v;
}

// A port on 127.0.0.126 that was free a moment ago: the tuner serves a
// channel on its service id as port, so each test takes its own service id.
inline int FreeServiceId() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.126", &a.sin_addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// A folder outside the temporary root for recordings.  It lies below
// /dev/shm because the quota check finds a volume's device in the mount
// table by the path's first component: /dev is a mount point, /tmp
// usually is not.
class ShareDir {
 public:
  ShareDir() {
    char tmpl[] = "/dev/shm/odtsXXXXXX";
    char* d = mkdtemp(tmpl);
    if (!d) abort();
    path_ = d;
    chmod(path_.c_str(), 0755);
  }
  ~ShareDir() {
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class TunerRoot {
 public:
  TunerRoot() : sid_(FreeServiceId()) {
    const std::string bin = "/var/packages/Vidara/target/bin/";
    root_.mkdirs(bin);
    const std::string standin = th::BinDir() + "/standins/vlc-standin";
    if (access(standin.c_str(), X_OK) != 0)
      ADD_FAILURE() << standin << " is missing: build the target vlc-standin";
    for (const char* prog : {"tune", "cvlc", "scan", "orvodvbepg"})
      symlink(standin.c_str(), root_.at(bin + prog).c_str());
    root_.write("/dev/dvb/adapter0/frontend0", "");
    root_.mkdirs("/tmp");
    // The probe runs "ffmpeg" through the shell; this one reports a picture.
    root_.write("/fakebin/ffmpeg",
                "#!/bin/sh\n"
                "echo \"$@\" >> \"$ORVODTV_ROOT/standin/ffmpeg.log\"\n"
                "echo 'Input #0, mpegts, from ...'\n"
                "echo '  Stream #0:0[0x100]: Video: h264 (Main) ([27][0][0][0] / 0x001B), "
                "yuv420p(tv, progressive), 720x576 [SAR 16:15 DAR 4:3], 25 fps'\n"
                "echo '  Stream #0:1[0x101]: Audio: mp2 ([3][0][0][0] / 0x0003), 48000 Hz'\n",
                0755);
    root_.mkdirs("/standin");
    channels("Ch 5:" + std::to_string(kFrequency) +
             ":INVERSION_AUTO:BANDWIDTH_8_MHZ:" + std::to_string(sid_) + "\n");
    streamConf("{\"channel_id\":" + std::to_string(sid_) +
               ",\"frequency\":" + std::to_string(kFrequency) + "}");
  }

  const th::TempRoot& root() const { return root_; }
  int sid() const { return sid_; }
  std::string etc(const std::string& name) const { return "/var/packages/Vidara/etc/" + name; }

  void channels(const std::string& text) const { root_.write(etc("channels.conf"), text); }
  void streamConf(const std::string& text) const { root_.write(etc("stream.conf"), text); }
  void recordConf(const std::string& text) const { root_.write(etc("record.conf"), text); }

  // Behaviour of the stand-ins from their next start on.
  void standins(const std::map<std::string, std::string>& env) const {
    std::string text;
    for (const auto& kv : env) text += kv.first + "=" + kv.second + "\n";
    root_.write("/standin.env", text);
  }

  // Argument vectors the stand-in of `role` (tune, cvlc, scan, epg) was
  // started with, oldest first.
  std::vector<std::vector<std::string>> starts(const std::string& role) const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(root_.read("/standin/" + role + ".log"));
    std::string line;
    while (std::getline(in, line)) {
      Json::Value v = ParseJson(line);
      std::vector<std::string> args;
      for (Json::ArrayIndex i = 0; i < jsonx::Size(v["argv"]); ++i)
        args.push_back(v["argv"][i].asString());
      out.push_back(args);
    }
    return out;
  }

  // Pids of the stand-in of `role`, oldest first.
  std::vector<int> pids(const std::string& role) const {
    std::vector<int> out;
    std::istringstream in(root_.read("/standin/" + role + ".log"));
    std::string line;
    while (std::getline(in, line)) out.push_back(ParseJson(line)["pid"].asInt());
    return out;
  }

  // Environment for a daemon in this root (the fake ffmpeg first in PATH).
  std::map<std::string, std::string> daemonEnv() const {
    const char* path = getenv("PATH");
    return {{"PATH", root_.at("/fakebin") + ":" + (path ? path : "/usr/bin:/bin")}, {"TZ", "UTC"}};
  }

  // A schedule entry that records channel "Ch 5" for `uid`.
  Json::Value recordEvent(int64_t start, int duration, int uid, const std::string& title) const {
    Json::Value e;
    e["start_time"] = static_cast<Json::Int64>(start);
    e["duration"] = duration;
    e["command"] = 5;
    e["status"] = 4;
    e["service_id"] = sid_;
    e["frequency"] = kFrequency;
    e["channel"] = "Ch 5";
    e["uid"] = uid;
    e["event_id"] = 7;
    e["event_name"] = title;
    e["text_name"] = "About " + title;
    e["finalprogram"] = false;
    return e;
  }

  void schedule(const Json::Value& list) const {
    root_.write(etc("dtv_schedule.json"), jsonx::Compact(list));
  }
  Json::Value readSchedule() const { return ParseJson(root_.read(etc("dtv_schedule.json"))); }

  // The share "tv" at `path`, writable by `writers`; folder.conf points the
  // recordings at it.
  void share(const std::string& path, const std::string& writers_json,
             bool disabled = false) const {
    root_.write("/etc/orvo/shares.json", "{\"tv\":{\"path\":\"" + path +
                                             "\",\"disabled\":" + (disabled ? "true" : "false") +
                                             ",\"writers\":" + writers_json + "}}");
    root_.write(etc("folder.conf"),
                "[{\"section\":\"tv_record\",\"share\":\"tv\",\"subpath\":\"\"}]");
  }

  std::string log() const { return root_.read("/var/log/orvodtv.log"); }
  size_t count(const std::string& needle) const {
    std::string text = log();
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  th::TempRoot root_;
  int sid_;
};

// Starts the daemon and waits for its command socket to listen as well: the
// HTTP server answers a moment before the main loop has set the socket up.
inline bool Start(th::Daemon& d, const TunerRoot& r) {
  if (!d.start()) return false;
  const std::string sock = r.root().at(r.etc("dtv_socket_daemon"));
  return th::WaitFor([&] { return th::UnixListening(sock); });
}

}  // namespace tunertest

}  // namespace orvodtv
