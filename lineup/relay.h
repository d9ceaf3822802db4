// relay: one live channel for any number of clients.  The first client of
// a channel makes the daemon start its plain stream (through the HTTP API),
// the relay reads port 9006 once and hands every client its own copy; the
// stream stops a while after the last client has left.
#pragma once

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace lineup {

// One form POST to the daemon's API; null when it did not answer with JSON.
Json::Value AskDaemon(const std::string& form);

struct Refusal {
  int status = 0;          // HTTP status for the client (0: none, it was served)
  std::string reason;      // a sentence for a person
  bool all_tuners_busy = false;  // HDHomeRun's "all tuners in use"
};

class Relay;

// A client's place in a running stream: the bytes not yet sent to it.
class Viewer {
 public:
  // Copies up to `max` bytes into `out`; waits for data.  0 and `ended`
  // when the stream is over for this viewer.
  size_t Read(char* out, size_t max, bool* ended);
  ~Viewer();

 private:
  friend class Relay;
  Relay* relay_ = nullptr;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  bool ended_ = false;
};

class Relay {
 public:
  // How long a stream runs on after its last viewer left, and how much a
  // viewer may fall behind before it is dropped (a stalled client must not
  // hold memory, nor the others back).
  Relay(std::chrono::milliseconds linger, size_t max_queue);
  ~Relay();
  // Ends the stream and every viewer's; later joins are refused.
  void Close();

  // Joins the channel `key` ("<sid>@<frequency>"), starting it when nothing
  // runs.  `authorization` is the client's Authorization header (may be
  // empty): the stream's login is checked by the stream itself, so it is
  // passed on.  Blocks until the first bytes arrive or the start failed.
  std::shared_ptr<Viewer> Join(const std::string& key, const std::string& authorization,
                               Refusal* refusal);

  // Whether the last stream asked for a login the client did not give.
  bool LoginSeen() const { return login_seen_; }

 private:
  friend class Viewer;
  struct Session;
  void Leave(Viewer* v);
  void Run(std::shared_ptr<Session> s);
  bool Deliver(Session& s, const char* data, size_t n);

  const std::chrono::milliseconds linger_;
  const size_t max_queue_;
  std::mutex m_;
  std::condition_variable cv_;
  std::shared_ptr<Session> session_;
  std::thread thread_;
  std::atomic<bool> login_seen_{false};
  bool closing_ = false;
};

}  // namespace lineup
