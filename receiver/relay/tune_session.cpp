// tune_session: tune, serve one service, serve more on request.  See
// tune_session.h.
#include "receiver/relay/tune_session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "receiver/relay/service_filter.h"
#include "receiver/relay/ts_server.h"

namespace relay {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the loop waits for its sockets: packets wait at most this long,
// and the loop wakes a hundred times a second, not at every packet.
constexpr int kTickMs = 10;
constexpr size_t kBatch = 256;
constexpr size_t kMaxControlLine = 256;

}  // namespace

struct TuneSession::Service {
  explicit Service(uint16_t id) : sid(id), filter(id) {}
  uint16_t sid;
  relay::ServiceFilter filter;
  relay::TsServer server;
  bool listening = false;
  // Deadlines of a service asked for on the control path.
  Clock::time_point pat_until, pmt_until;
  std::vector<uint8_t> out;
};


TuneSession::TuneSession(dvb::Frontend* fe, std::string address, std::function<bool()> stop,
                         TuneDeadlines deadlines)
    : fe_(fe), address_(std::move(address)), stop_(std::move(stop)), deadlines_(deadlines),
      buf_(kBatch * relay::kTsPacket) {}

TuneSession::~TuneSession() = default;

std::vector<uint16_t> TuneSession::Served() const {
  std::vector<uint16_t> ids;
  for (const auto& s : services_)
    if (s->listening) ids.push_back(s->sid);
  return ids;
}

void TuneSession::UpdatePids() {
  std::vector<uint16_t> pids;
  for (const auto& s : services_) {
    std::vector<uint16_t> w = s->filter.WantedPids();
    pids.insert(pids.end(), w.begin(), w.end());
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  if (pids == pids_) return;
  pids_ = pids;
  fe_->SetPids(pids_);
}

// Reads what the frontend has (waiting at most `wait` for the first batch)
// and hands every packet to every service; the services that listen pass
// their output on.  A new PAT or PMT that names other PIDs moves the
// demultiplexer's filters along.
bool TuneSession::Pump(milliseconds wait, std::string* err) {
  for (;;) {
    int n = fe_->ReadPackets(buf_.data(), kBatch, wait);
    if (n < 0) {
      *err = fe_->Error().empty() ? "the frontend failed" : fe_->Error();
      return false;
    }
    bool moved = false;
    for (auto& s : services_) {
      const unsigned gen = s->filter.Generation();
      s->out.clear();
      for (int i = 0; i < n; ++i) s->filter.Push(buf_.data() + i * relay::kTsPacket, &s->out);
      // Output made before a service listens has no reader; new readers
      // get the tables first (ServiceFilter::Tables).
      if (s->listening) s->server.Broadcast(s->out.data(), s->out.size());
      moved = moved || s->filter.Generation() != gen;
    }
    if (moved) UpdatePids();
    if (static_cast<size_t>(n) < kBatch) return true;
    wait = milliseconds(0);
  }
}

TuneOutcome TuneSession::Start(const dvb::TuneParams& params, uint16_t service_id,
                               std::string* err) {
  services_.clear();
  pids_.clear();
  services_.push_back(std::make_unique<Service>(service_id));
  Service& first = *services_.front();
  // Only the PAT at first: on a stick nothing else crosses USB, and the
  // virtual adapter serves tables alone faster.
  UpdatePids();
  // DVB-T2 demodulators lock later than DVB-T ones.
  const milliseconds lock =
      params.delivery == dvb::DeliverySystem::kDvbT2 ? deadlines_.lock_t2 : deadlines_.lock;
  dvb::TuneResult tuned = fe_->Tune(params, lock);
  if (stop_()) return TuneOutcome::kStopped;
  if (tuned == dvb::TuneResult::kNoLock) {
    *err = fe_->Error().empty() ? "no signal on " + std::to_string(params.frequency) + " Hz"
                                : fe_->Error();
    return TuneOutcome::kNoLock;
  }
  if (tuned != dvb::TuneResult::kLocked) {
    *err = fe_->Error().empty() ? "the frontend cannot tune " + std::to_string(params.frequency) + " Hz"
                                : fe_->Error();
    return TuneOutcome::kDeviceError;
  }

  using Listing = relay::ServiceFilter::Listing;
  // A channel its multiplex does not carry (any more) is refused at once,
  // rather than served as an empty stream.
  auto until = Clock::now() + deadlines_.pat;
  while (first.filter.ServiceListing() == Listing::kUnknown && Clock::now() < until && !stop_())
    if (!Pump(milliseconds(50), err)) return TuneOutcome::kDeviceError;
  if (stop_()) return TuneOutcome::kStopped;
  const std::string where = " on " + std::to_string(params.frequency) + " Hz";
  if (first.filter.ServiceListing() == Listing::kUnknown) {
    *err = "no PAT" + where;
    return TuneOutcome::kNoPat;
  }
  if (first.filter.ServiceListing() == Listing::kNotListed) {
    *err = "service " + std::to_string(service_id) + " is not broadcast" + where;
    return TuneOutcome::kNotListed;
  }
  until = Clock::now() + deadlines_.pmt;
  while (!first.filter.Serving() && Clock::now() < until && !stop_())
    if (!Pump(milliseconds(50), err)) return TuneOutcome::kDeviceError;
  if (stop_()) return TuneOutcome::kStopped;
  if (!first.filter.Serving()) {
    *err = "no PMT for service " + std::to_string(service_id) + where;
    return TuneOutcome::kNoPmt;
  }
  first.server.SetBacklogLimit(backlog_limit_);
  if (!first.server.Listen(address_, service_id, err)) return TuneOutcome::kNoPort;
  first.listening = true;
  return TuneOutcome::kServing;
}

void TuneSession::Answer(const std::string& line) {
  if (control_fd_ < 0) return;
  const std::string text = line + "\n";
  // A few bytes into a socket the daemon reads: never blocks in practice,
  // and a daemon that is gone only loses the answer.
  if (send(control_fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
      errno != EAGAIN && errno != EWOULDBLOCK) {
    close(control_fd_);
    control_fd_ = -1;
  }
}

void TuneSession::Control() {
  char buf[512];
  for (;;) {
    ssize_t n = recv(control_fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      // The daemon is gone: serve on what is served until the stop.
      close(control_fd_);
      control_fd_ = -1;
      return;
    }
    if (n < 0) break;
    control_in_.append(buf, static_cast<size_t>(n));
  }
  size_t nl;
  while ((nl = control_in_.find('\n')) != std::string::npos) {
    std::string line = control_in_.substr(0, nl);
    control_in_.erase(0, nl + 1);
    char verb[8] = {0}, tail = 0;
    int sid = 0;
    if (sscanf(line.c_str(), "%7s %d%c", verb, &sid, &tail) != 2 || sid < 1 || sid > 65535) {
      Answer("error " + line);
      continue;
    }
    const std::string id = std::to_string(sid);
    auto it = std::find_if(services_.begin(), services_.end(),
                           [sid](const std::unique_ptr<Service>& s) { return s->sid == sid; });
    if (std::string(verb) == "serve") {
      if (it != services_.end()) {
        if ((*it)->listening) Answer("serving " + id);
        continue;  // asked already; the answer comes when it is settled
      }
      auto s = std::make_unique<Service>(static_cast<uint16_t>(sid));
      s->pat_until = Clock::now() + deadlines_.pat;
      s->pmt_until = s->pat_until + deadlines_.pmt;
      s->server.SetBacklogLimit(backlog_limit_);
      services_.push_back(std::move(s));
      UpdatePids();
    } else if (std::string(verb) == "drop") {
      if (it == services_.begin()) {
        Answer("kept " + id);
      } else {
        if (it != services_.end()) {
          services_.erase(it);  // its readers and its socket close with it
          UpdatePids();
        }
        Answer("dropped " + id);
      }
    } else {
      Answer("error " + line);
    }
  }
  if (control_in_.size() > kMaxControlLine) {
    Answer("error line too long");
    control_in_.clear();
  }
}

// Settles the services asked for on the control path: serving once their
// PMT has come and the port listens, refused when the PAT does not list
// them or their tables do not come in time.
void TuneSession::Settle() {
  using Listing = relay::ServiceFilter::Listing;
  const auto now = Clock::now();
  bool removed = false;
  for (auto it = services_.begin() + 1; it != services_.end();) {
    Service& s = **it;
    std::string refusal;
    if (!s.listening) {
      const std::string id = std::to_string(s.sid);
      if (s.filter.ServiceListing() == Listing::kNotListed) {
        refusal = "refused " + id + " not in this multiplex";
      } else if (s.filter.Serving()) {
        std::string err;
        if (s.server.Listen(address_, s.sid, &err)) {
          s.listening = true;
          Answer("serving " + id);
        } else {
          refusal = "refused " + id + " " + err;
        }
      } else if (s.filter.ServiceListing() == Listing::kUnknown && now >= s.pat_until) {
        refusal = "refused " + id + " no PAT";
      } else if (now >= s.pmt_until) {
        refusal = "refused " + id + " no PMT";
      }
    }
    if (!refusal.empty()) {
      Answer(refusal);
      it = services_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) UpdatePids();
}

bool TuneSession::Run(int control_fd, std::string* err) {
  control_fd_ = control_fd;
  if (control_fd_ >= 0) fcntl(control_fd_, F_SETFL, fcntl(control_fd_, F_GETFL) | O_NONBLOCK);
  UpdatePids();
  while (!stop_()) {
    for (size_t i = 0; i < services_.size(); ++i) {
      Service& s = *services_[i];
      if (!s.listening) continue;
      relay::ServiceFilter* f = &s.filter;
      // The first service's sockets (and the control path) are waited on;
      // the others are only looked at, at the same pace.
      s.server.Service(i == 0 ? kTickMs : 0, [f] { return f->Tables(); },
                       i == 0 ? control_fd_ : -1);
    }
    if (control_fd_ >= 0) Control();
    if (!Pump(milliseconds(1), err)) return false;
    if (services_.size() > 1) Settle();
  }
  return true;
}

}  // namespace relay
