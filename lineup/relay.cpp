// relay: a live channel shared by its viewers.
//
// Only the daemon decides who may have the tuner: the stream is started with
// the channel named in broadcast_start, and its answer (506 while a
// recording or another viewer holds another channel) is what the client
// hears.  A stream this relay did not start is never stopped by it.
#include "lineup/relay.h"

#include <curl/curl.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace lineup {

namespace {

using Clock = std::chrono::steady_clock;

size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// The plain stream's fixed port.
constexpr int kStreamPort = 9006;

}  // namespace

Json::Value AskDaemon(const std::string& form) {
  Json::Value v;
  CURL* c = curl_easy_init();
  if (!c) return v;
  std::string url = "http://127.0.0.1:" + std::to_string(paths::HttpPort()) + "/";
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // A stream start may wait for the tuner to stop something else (about
  // 16 s per child at worst).
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  if (curl_easy_perform(c) == CURLE_OK) jsonx::Parse(body, v);
  curl_easy_cleanup(c);
  return v;
}

struct Relay::Session {
  enum State { kStarting, kRunning, kEnded } state = kStarting;
  std::string key, authorization;
  Refusal failure;
  std::vector<Viewer*> viewers;
  bool have_empty_since = false;
  Clock::time_point empty_since;
};

Relay::Relay(std::chrono::milliseconds linger, size_t max_queue)
    : linger_(linger), max_queue_(max_queue) {}

Relay::~Relay() { Close(); }

void Relay::Close() {
  std::unique_lock<std::mutex> lk(m_);
  closing_ = true;
  cv_.notify_all();
  cv_.wait(lk, [&] { return !session_; });
}

Viewer::~Viewer() {
  if (relay_) relay_->Leave(this);
}

size_t Viewer::Read(char* out, size_t max, bool* ended) {
  std::unique_lock<std::mutex> lk(relay_->m_);
  relay_->cv_.wait(lk, [&] { return !queue_.empty() || ended_; });
  *ended = false;
  if (queue_.empty()) {
    *ended = true;
    return 0;
  }
  std::string& front = queue_.front();
  size_t n = std::min(max, front.size());
  std::copy(front.data(), front.data() + n, out);
  if (n == front.size()) queue_.pop_front();
  else front.erase(0, n);
  queued_ -= n;
  return n;
}

void Relay::Leave(Viewer* v) {
  std::lock_guard<std::mutex> lk(m_);
  if (!session_) return;
  auto& vs = session_->viewers;
  for (auto it = vs.begin(); it != vs.end(); ++it) {
    if (*it == v) {
      vs.erase(it);
      break;
    }
  }
  if (vs.empty() && !session_->have_empty_since) {
    session_->have_empty_since = true;
    session_->empty_since = Clock::now();
  }
  cv_.notify_all();
}

std::shared_ptr<Viewer> Relay::Join(const std::string& key, const std::string& authorization,
                                    Refusal* refusal) {
  std::unique_lock<std::mutex> lk(m_);
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  // A stream that is ending is let go first; a client asking for the same
  // channel then starts it anew.
  if (!cv_.wait_until(lk, deadline, [&] {
        return closing_ || !session_ || session_->state != Session::kEnded;
      })) {
    *refusal = {503, "The previous stream did not end in time.", true};
    return nullptr;
  }
  if (closing_) {
    *refusal = {503, "The server is shutting down.", false};
    return nullptr;
  }
  if (session_ && session_->key != key) {
    *refusal = {503, "The tuner is showing another channel to another viewer.", true};
    return nullptr;
  }
  if (session_ && session_->authorization != authorization &&
      !session_->authorization.empty()) {
    // The stream was opened with a login; another login (or none) is not
    // that one, and only the stream could tell whether it would do.
    *refusal = {401, "The stream asks for its login.", false};
    return nullptr;
  }
  auto viewer = std::make_shared<Viewer>();
  viewer->relay_ = this;
  std::shared_ptr<Session> s = session_;
  if (!s) {
    s = std::make_shared<Session>();
    s->key = key;
    s->authorization = authorization;
    session_ = s;
    std::thread(&Relay::Run, this, s).detach();
  }
  s->viewers.push_back(viewer.get());
  s->have_empty_since = false;
  cv_.wait_until(lk, deadline, [&] { return s->state != Session::kStarting || viewer->ended_; });
  if (s->state == Session::kRunning && !viewer->ended_) return viewer;
  *refusal = s->state == Session::kStarting
                 ? Refusal{503, "The stream did not start in time.", true}
                 : s->failure;
  if (refusal->status == 0) *refusal = {503, "The stream ended.", false};
  for (auto it = s->viewers.begin(); it != s->viewers.end(); ++it) {
    if (*it == viewer.get()) {
      s->viewers.erase(it);
      break;
    }
  }
  viewer->relay_ = nullptr;
  return nullptr;
}

bool Relay::Deliver(Session& s, const char* data, size_t n) {
  std::lock_guard<std::mutex> lk(m_);
  s.state = Session::kRunning;
  for (auto it = s.viewers.begin(); it != s.viewers.end();) {
    Viewer* v = *it;
    if (v->queued_ + n > max_queue_) {
      // Fallen too far behind: its queue is let go, the others go on.
      v->ended_ = true;
      v->queue_.clear();
      v->queued_ = 0;
      it = s.viewers.erase(it);
      if (s.viewers.empty() && !s.have_empty_since) {
        s.have_empty_since = true;
        s.empty_since = Clock::now();
      }
      continue;
    }
    v->queue_.emplace_back(data, n);
    v->queued_ += n;
    ++it;
  }
  cv_.notify_all();
  return true;
}

namespace {

struct Transfer {
  Relay* relay;
  std::function<bool(const char*, size_t)> deliver;
  std::function<bool()> should_stop;
  CURL* curl;
  long code = 0;
};

size_t OnData(char* p, size_t s, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  if (t->code == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->code);
  if (t->code != 200) return 0;
  if (t->should_stop()) return 0;
  t->deliver(p, s * n);
  return s * n;
}

int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(arg)->should_stop() ? 1 : 0;
}

Refusal RefusalOf(const Json::Value& reply, const Json::Value& status) {
  int code = jsonx::IntAt(reply, "errno", -1);
  if (reply.isNull()) return {503, "The TV server does not answer.", false};
  switch (code) {
    case 506:
      if (jsonx::IntAt(status, "record_process") > 0)
        return {503, "The tuner is recording another channel; live TV of this one is not possible until the recording ends.", true};
      return {503, "The tuner is in use on another channel.", true};
    case 622:
    case 402:
      return {404, "This channel is not in the channel list; scan again.", false};
    case 504:
      return {503, "A channel scan is running; live TV is back when it has ended.", true};
    case 507:
      return {503, "No TV tuner is plugged in.", false};
    default:
      return {503, "The TV server could not start the stream (code " + std::to_string(code) + ").", false};
  }
}

}  // namespace

void Relay::Run(std::shared_ptr<Session> s) {
  Json::Value before = AskDaemon("action=dtv_status");
  const bool plain_was_running = jsonx::IntAt(before, "stream_process") > 0;
  Json::Value reply = AskDaemon("action=broadcast_start&protocol=http&service_id=" + s->key);
  Refusal failure;
  bool started = jsonx::BoolAt(reply, "success");
  if (!started) failure = RefusalOf(reply, AskDaemon("action=dtv_status"));

  auto should_stop = [&] {
    std::lock_guard<std::mutex> lk(m_);
    if (closing_) return true;
    if (s->state == Session::kStarting) return false;
    return s->viewers.empty() && s->have_empty_since && Clock::now() - s->empty_since >= linger_;
  };

  if (started) {
    // The player has been started; its port opens a moment later.
    const auto connect_deadline = Clock::now() + std::chrono::seconds(30);
    CURL* c = curl_easy_init();
    Transfer t{this, [&](const char* p, size_t n) { return Deliver(*s, p, n); }, should_stop, c};
    std::string url = "http://127.0.0.1:" + std::to_string(kStreamPort) + "/";
    struct curl_slist* headers = nullptr;
    if (!s->authorization.empty())
      headers = curl_slist_append(headers, ("Authorization: " + s->authorization).c_str());
    for (;;) {
      t.code = 0;
      curl_easy_reset(c);
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
      curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 64L * 1024);
      // No data for this long: the player is gone.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 20L);
      CURLcode rc = curl_easy_perform(c);
      if (t.code == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.code);
      if (rc == CURLE_COULDNT_CONNECT && Clock::now() < connect_deadline && !should_stop()) {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait_for(lk, std::chrono::milliseconds(20), [&] { return closing_; });
        continue;
      }
      if (t.code == 401) {
        login_seen_ = true;
        failure = {401, "The stream asks for a login.", false};
      } else if (s->state == Session::kStarting) {
        failure = {503, "The stream started but sent nothing.", false};
      }
      break;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (t.code == 200 && s->authorization.empty()) login_seen_ = false;

    // Ours to stop when this relay started it, unless the segmented stream
    // shares the tuner now (stopping one stops both).
    Json::Value now = AskDaemon("action=dtv_status");
    if (!plain_was_running && jsonx::IntAt(now, "stream_process") > 0 &&
        jsonx::IntAt(now, "livehttpstream_process") == 0)
      AskDaemon("action=broadcast_stop");
  }

  std::lock_guard<std::mutex> lk(m_);
  s->failure = failure;
  s->state = Session::kEnded;
  for (Viewer* v : s->viewers) v->ended_ = true;
  s->viewers.clear();
  session_.reset();
  cv_.notify_all();
}

}  // namespace lineup
