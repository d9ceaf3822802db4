// The tuner program's real path on a fake device: a frontend that plays a
// multiplex built by hand by the standard's rules and, like the kernel's
// demultiplexer, delivers only the PIDs it was told.  Which filters the
// tuner sets, which lock deadline it gives the device, how it ends when the
// device does not lock or the tables do not come, and the daemon's requests
// for further services of the multiplex.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dvb_support.h"
#include "receiver/relay/tune_session.h"
#include "tests/support/harness.h"

namespace {

using std::chrono::milliseconds;
using Pids = std::vector<uint16_t>;

// Service ids double as ports on 127.0.0.1, and the cases run at the same
// time: each case has ids of its own, `base` + these.
constexpr int kA = 1;
constexpr int kB = 2;
constexpr int kListedNoPmt = 3;
constexpr int kNotInPat = 99;

// Service A: PMT on 0x100, H.264 video 0x101 (also its PCR), MPEG audio
// 0x102.  Service B: PMT on 0x110, MPEG-2 video 0x111, audio 0x112.  A PID
// of nobody's (0x300) beside them.
dvbt::Mux Multiplex(int base, bool with_pat = true, bool with_pmts = true) {
  dvbt::Mux m;
  const int a = base + kA, b = base + kB;
  for (int round = 0; round < 4; ++round) {
    if (with_pat) m.Table(0, dvbt::PatSection(1, 0, {{a, 0x100}, {b, 0x110}, {base + kListedNoPmt, 0x120}}));
    if (with_pmts) {
      m.Table(0x100, dvbt::PmtSection(a, 0, 0x101, {{0x1b, 0x101}, {0x04, 0x102}}));
      m.Table(0x110, dvbt::PmtSection(b, 0, 0x111, {{0x02, 0x111}, {0x04, 0x112}}));
    }
    for (int pid : {0x101, 0x102, 0x111, 0x112, 0x300}) m.Es(pid, 3);
  }
  return m;
}

class FakeFrontend : public dvb::Frontend {
 public:
  explicit FakeFrontend(std::vector<uint8_t> ts, dvb::TuneResult result = dvb::TuneResult::kLocked)
      : ts_(std::move(ts)), result_(result) {}

  dvb::TuneResult Tune(const dvb::TuneParams& params, milliseconds deadline) override {
    std::lock_guard<std::mutex> l(mu_);
    log_.push_back("tune");
    params_ = params;
    deadline_ = deadline;
    tuned_ = result_ == dvb::TuneResult::kLocked;
    return result_;
  }

  int ReadPackets(uint8_t* buf, size_t max, milliseconds) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!tuned_ || fail_reads_) return -1;
    const size_t total = ts_.size() / 188;
    // A handful at a time, as a device delivers them, and only what the
    // filters let through.
    size_t n = 0;
    for (size_t looked = 0; n < std::min<size_t>(max, 64) && looked < total; ++looked) {
      const uint8_t* p = ts_.data() + pos_ * 188;
      pos_ = (pos_ + 1) % total;
      const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1f) << 8) | p[2]);
      if (!filter_.empty() && !filter_.count(pid)) continue;
      std::copy(p, p + 188, buf + n * 188);
      delivered_.insert(pid);
      ++n;
    }
    return static_cast<int>(n);
  }

  bool SetPids(const Pids& pids) override {
    std::lock_guard<std::mutex> l(mu_);
    std::string e = "pids";
    for (uint16_t p : pids) e += " " + std::to_string(p);
    log_.push_back(e);
    filter_ = std::set<uint16_t>(pids.begin(), pids.end());
    return true;
  }

  std::string Error() const override { return ""; }

  void FailReads() {
    std::lock_guard<std::mutex> l(mu_);
    fail_reads_ = true;
  }
  std::vector<std::string> Log() const {
    std::lock_guard<std::mutex> l(mu_);
    return log_;
  }
  std::set<uint16_t> Filter() const {
    std::lock_guard<std::mutex> l(mu_);
    return filter_;
  }
  std::set<uint16_t> Delivered() const {
    std::lock_guard<std::mutex> l(mu_);
    return delivered_;
  }
  milliseconds Deadline() const { return deadline_; }
  dvb::TuneParams Params() const { return params_; }

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> ts_;
  dvb::TuneResult result_;
  bool tuned_ = false;
  bool fail_reads_ = false;
  size_t pos_ = 0;
  std::set<uint16_t> filter_;
  std::set<uint16_t> delivered_;
  std::vector<std::string> log_;
  dvb::TuneParams params_;
  milliseconds deadline_{0};
};

bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Short deadlines: the tables that do not come never come.
relay::TuneDeadlines Quick() {
  relay::TuneDeadlines d;
  d.lock = milliseconds(1234);
  d.lock_t2 = milliseconds(4321);
  d.pat = milliseconds(300);
  d.pmt = milliseconds(300);
  return d;
}

dvb::TuneParams Params(dvb::DeliverySystem system = dvb::DeliverySystem::kDvbT, int plp = -1) {
  dvb::TuneParams p;
  p.frequency = 506000000;
  p.bandwidth = 8000000;
  p.delivery = system;
  p.plp_id = plp;
  return p;
}

TEST(TuneSession, SetsThePidFiltersOfTheServiceStepByStepAndNothingElseCrosses) {
  const int base = 26300, a = base + kA;
  FakeFrontend fe(Multiplex(base).ts);
  relay::TuneSession session(&fe, "127.0.0.1", [] { return false; }, Quick());
  std::string err;
  ASSERT_EQ(session.Start(Params(), a, &err), relay::TuneOutcome::kServing) << err;
  // The PAT alone while tuning, then its PMT's PID, then the PMT's streams
  // (PCR on the video PID).
  EXPECT_EQ(fe.Log(), (std::vector<std::string>{"pids 0", "tune", "pids 0 256", "pids 0 256 257 258"}));
  EXPECT_TRUE(Listening(a));
  // Nothing of service B nor the PID of nobody was ever delivered.
  for (uint16_t pid : fe.Delivered()) EXPECT_TRUE(pid == 0 || (pid >= 0x100 && pid <= 0x102)) << pid;
}

TEST(TuneSession, GivesTheDeviceTheLockDeadlineOfItsDeliverySystem) {
  struct Case {
    const char* name;
    dvb::DeliverySystem system;
    int plp;
    milliseconds deadline;
  } cases[] = {
      {"DVB-T", dvb::DeliverySystem::kDvbT, -1, milliseconds(1234)},
      {"DVB-T2, PLP 1", dvb::DeliverySystem::kDvbT2, 1, milliseconds(4321)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFrontend fe(Multiplex(26310).ts, dvb::TuneResult::kNoLock);
    relay::TuneSession session(&fe, "127.0.0.1", [] { return false; }, Quick());
    std::string err;
    EXPECT_EQ(session.Start(Params(c.system, c.plp), 26310 + kA, &err), relay::TuneOutcome::kNoLock);
    EXPECT_EQ(fe.Deadline(), c.deadline);
    EXPECT_EQ(fe.Params().plp_id, c.plp);
    EXPECT_TRUE(fe.Params().delivery == c.system);
  }
}

TEST(TuneSession, EndsWithoutListeningWhenItCannotServe) {
  const int base = 26320;
  struct Case {
    const char* name;
    std::vector<uint8_t> ts;
    dvb::TuneResult tuned;
    int sid;
    bool reads_fail;
    relay::TuneOutcome want;
  } cases[] = {
      {"no lock", Multiplex(base).ts, dvb::TuneResult::kNoLock, kA, false, relay::TuneOutcome::kNoLock},
      {"device refuses", Multiplex(base).ts, dvb::TuneResult::kDeviceError, kA, false,
       relay::TuneOutcome::kDeviceError},
      {"reads fail after lock", Multiplex(base).ts, dvb::TuneResult::kLocked, kA, true,
       relay::TuneOutcome::kDeviceError},
      {"no PAT", Multiplex(base, false).ts, dvb::TuneResult::kLocked, kA, false, relay::TuneOutcome::kNoPat},
      {"not in the PAT", Multiplex(base).ts, dvb::TuneResult::kLocked, kNotInPat, false,
       relay::TuneOutcome::kNotListed},
      {"listed, no PMT", Multiplex(base).ts, dvb::TuneResult::kLocked, kListedNoPmt, false,
       relay::TuneOutcome::kNoPmt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFrontend fe(c.ts, c.tuned);
    if (c.reads_fail) fe.FailReads();
    relay::TuneSession session(&fe, "127.0.0.1", [] { return false; }, Quick());
    std::string err;
    EXPECT_EQ(session.Start(Params(), static_cast<uint16_t>(base + c.sid), &err), c.want);
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(Listening(base + c.sid));
  }
  // A stop that comes while it tunes is a stop, not a failure.
  FakeFrontend fe(Multiplex(base).ts);
  relay::TuneSession session(&fe, "127.0.0.1", [] { return true; }, Quick());
  std::string err;
  EXPECT_EQ(session.Start(Params(), base + kA, &err), relay::TuneOutcome::kStopped);
  EXPECT_FALSE(Listening(base + kA));
}

// The daemon's side of the request socket.
class Control {
 public:
  explicit Control(int fd) : fd_(fd) {}
  void Send(const std::string& line) {
    std::string t = line + "\n";
    ASSERT_EQ(send(fd_, t.data(), t.size(), MSG_NOSIGNAL), static_cast<ssize_t>(t.size()));
  }
  // The next answer line ("" when none came in time).
  std::string Next() {
    std::string line;
    th::WaitFor(
        [&] {
          size_t nl = in_.find('\n');
          if (nl != std::string::npos) {
            line = in_.substr(0, nl);
            in_.erase(0, nl + 1);
            return true;
          }
          struct pollfd p = {fd_, POLLIN, 0};
          if (poll(&p, 1, 50) > 0) {
            char b[256];
            ssize_t n = recv(fd_, b, sizeof b, MSG_DONTWAIT);
            if (n > 0) in_.append(b, static_cast<size_t>(n));
          }
          return false;
        },
        milliseconds(20000));
    return line;
  }

 private:
  int fd_;
  std::string in_;
};

// Reads a service's stream from its port until `bytes` of transport
// stream have come (the HTTP header cut off).
std::vector<uint8_t> Read(int port, size_t bytes) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    th::WaitFor(
        [&] {
          struct pollfd p = {fd, POLLIN, 0};
          if (poll(&p, 1, 50) > 0) {
            char b[65536];
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n > 0) got.append(b, static_cast<size_t>(n));
          }
          size_t h = got.find("\r\n\r\n");
          return h != std::string::npos && got.size() - h - 4 >= bytes;
        },
        milliseconds(20000));
  }
  close(fd);
  size_t h = got.find("\r\n\r\n");
  if (h == std::string::npos) return {};
  return std::vector<uint8_t>(got.begin() + static_cast<long>(h + 4), got.end());
}

TEST(TuneSession, ServesFurtherServicesOfItsMultiplexWhenAsked) {
  th::TempRoot root;
  const int base = 26330, a = base + kA, b = base + kB, none = base + kNotInPat,
            no_pmt = base + kListedNoPmt;
  FakeFrontend fe(Multiplex(base).ts);
  std::atomic<bool> stop{false};
  relay::TuneSession session(&fe, "127.0.0.1", [&] { return stop.load(); }, Quick());
  std::string err;
  ASSERT_EQ(session.Start(Params(), a, &err), relay::TuneOutcome::kServing) << err;
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  bool ran = false;
  std::thread run([&] { ran = session.Run(ends[1], &err); });
  // Stopped and joined however the case ends.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joiner{stop, run};
  Control control(ends[0]);

  control.Send("serve " + std::to_string(b));
  EXPECT_EQ(control.Next(), "serving " + std::to_string(b));
  // B's own port carries B alone, as ffprobe reads it: one programme, its
  // MPEG-2 video and MPEG audio by their stream types.
  std::vector<uint8_t> got = Read(b, 188 * 40);
  ASSERT_GE(got.size(), 188u * 40);
  const std::string path = root.at("/b.ts");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(got.data()), static_cast<std::streamsize>(got.size()));
  auto programs = dvbt::FfprobePrograms(path);
  EXPECT_EQ(programs, (std::map<int, std::multiset<std::string>>{{b, {"mpeg2video", "mp3"}}}));
  // The demultiplexer now lets both services through, and nothing else.
  EXPECT_EQ(fe.Filter(), (std::set<uint16_t>{0, 0x100, 0x101, 0x102, 0x110, 0x111, 0x112}));

  struct Ask {
    std::string line, answer;
  } asks[] = {
      {"serve " + std::to_string(b), "serving " + std::to_string(b)},  // served already
      {"serve " + std::to_string(a), "serving " + std::to_string(a)},
      {"drop " + std::to_string(a), "kept " + std::to_string(a)},  // what it was started for
      {"serve 0", "error serve 0"},
      {"tune 5", "error tune 5"},
  };
  for (const auto& a : asks) {
    control.Send(a.line);
    EXPECT_EQ(control.Next(), a.answer) << a.line;
  }
  control.Send("serve " + std::to_string(none));
  EXPECT_EQ(control.Next().rfind("refused " + std::to_string(none) + " ", 0), 0u);
  control.Send("serve " + std::to_string(no_pmt));
  EXPECT_EQ(control.Next().rfind("refused " + std::to_string(no_pmt) + " ", 0), 0u);
  EXPECT_FALSE(Listening(none));
  EXPECT_FALSE(Listening(no_pmt));

  // Dropped: B's port closes and its PIDs leave the filters; A serves on.
  control.Send("drop " + std::to_string(b));
  EXPECT_EQ(control.Next(), "dropped " + std::to_string(b));
  EXPECT_FALSE(Listening(b));
  EXPECT_EQ(fe.Filter(), (std::set<uint16_t>{0, 0x100, 0x101, 0x102}));
  EXPECT_GE(Read(a, 188 * 20).size(), 188u * 20);

  // Without the daemon the tuner serves on until it is stopped.
  close(ends[0]);
  EXPECT_GE(Read(a, 188 * 20).size(), 188u * 20);
  stop = true;
  run.join();
  EXPECT_TRUE(ran) << err;
}

}  // namespace
