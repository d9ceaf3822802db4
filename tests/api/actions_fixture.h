// Fixture for the in-process action tests: a temporary root with a present
// dongle, a frozen clock, a fresh state record, and a stand-in for the main
// loop's end of the command socket that records the codes it receives.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/state.h"
#include "platform/common/clock.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "tests/support/harness.h"

namespace orvodtv {

// Listens on the command socket like the main loop: reads one code per
// connection, runs `on_command` (where a test moves the state record the way
// the main loop would), and answers with the canned 32-byte reply.
class CommandStub {
 public:
  CommandStub() {
    std::string path = paths::SocketFile();
    unlink(path.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0)
      ADD_FAILURE() << "command stub cannot listen on " << path;
    if (pipe(stop_) != 0) ADD_FAILURE() << "pipe";
    thread_ = std::thread([this] { serve(); });
  }
  ~CommandStub() {
    if (write(stop_[1], "x", 1) < 0) {}
    thread_.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
    unlink(paths::SocketFile().c_str());
  }

  void answer(int code, int reply) {
    std::lock_guard<std::mutex> g(mu_);
    answers_[code] = reply;
  }
  void onCommand(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> g(mu_);
    hook_ = std::move(hook);
  }
  std::vector<int> codes() {
    std::lock_guard<std::mutex> g(mu_);
    return codes_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[33] = {};
      ssize_t n = read(c, buf, 32);
      int code = n > 0 ? std::atoi(buf) : 0;
      std::function<void(int)> hook;
      int reply = 0;
      {
        std::lock_guard<std::mutex> g(mu_);
        codes_.push_back(code);
        hook = hook_;
        auto it = answers_.find(code);
        if (it != answers_.end()) reply = it->second;
      }
      if (hook) hook(code);
      char out[32] = {};
      snprintf(out, sizeof out, "%d", reply);
      if (write(c, out, sizeof out) < 0) {}
      close(c);
    }
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::map<int, int> answers_;
  std::function<void(int)> hook_;
  std::vector<int> codes_;
};

// Lowers this process's file size limit so that writing a file longer than
// `bytes` fails (as on a full disk); the old limit comes back on destruction.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
};

class ActionsTest : public ::testing::Test {
 protected:
  // Thursday 14 March 2024, 12:00:00 UTC.
  static constexpr time_t kNow = 1710417600;

  void SetUp() override {
    setTimeZone("UTC");
    ClockSet(kNow);
    DaemonStateReset(0);
    setDongle(true);
  }
  void TearDown() override {
    ClockReset();
    DaemonStateReset(0);
  }

  static void setTimeZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

  // The DVB frontend node: a plain file opens like a free dongle.
  void setDongle(bool present) {
    if (present)
      root_.write("/dev/dvb/adapter0/frontend0", "");
    else
      unlink(root_.at("/dev/dvb/adapter0/frontend0").c_str());
  }

  void writeJson(const std::string& etcName, const Json::Value& v) {
    root_.write("/var/packages/Vidara/etc/" + etcName, jsonx::Compact(v) + "\n");
  }
  Json::Value readJson(const std::string& etcName) {
    Json::Value v;
    jsonx::Parse(root_.read("/var/packages/Vidara/etc/" + etcName), v);
    return v;
  }

  // A guide event as the grabber writes it.
  static Json::Value guideEvent(int64_t start, int64_t duration, const std::string& name,
                                int eventId = 1) {
    Json::Value e;
    e["start_time"] = Json::Int64(start);
    e["duration"] = Json::Int64(duration);
    e["event_name"] = name;
    e["text_name"] = name + " (description)";
    e["finalprogram"] = false;
    e["event_id"] = eventId;
    return e;
  }
  void writeGuide(int sid, int freq, const std::vector<Json::Value>& events) {
    Json::Value g;
    g["unique_id"] = std::to_string(sid) + "@" + std::to_string(freq);
    g["eventdata"] = Json::Value(Json::arrayValue);
    for (const auto& e : events) g["eventdata"].append(e);
    writeJson("EPG/epg." + std::to_string(sid) + "@" + std::to_string(freq), g);
  }

  // A recording entry of the schedule list.
  static Json::Value recording(int64_t start, int64_t duration, int sid, int freq, int status = 4) {
    Json::Value e = guideEvent(start, duration, "Rec " + std::to_string(start));
    e["command"] = 5;
    e["status"] = status;
    e["service_id"] = sid;
    e["frequency"] = freq;
    e["channel"] = "Channel " + std::to_string(sid);
    e["uid"] = 1026;
    return e;
  }
  void writeSchedule(const std::vector<Json::Value>& entries) {
    Json::Value list(Json::arrayValue);
    for (const auto& e : entries) list.append(e);
    writeJson("dtv_schedule.json", list);
  }

  th::TempRoot root_;
  th::ScopedRoot scoped_{root_.path()};
};

// The reply member, or null.
inline const Json::Value& M(const Json::Value& reply, const char* key) {
  return jsonx::Get(reply, key);
}

}  // namespace orvodtv
