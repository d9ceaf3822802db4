// Which player chains the copy takes over: exactly the three the daemon
// builds for a plain stream, a plain stream with a login and a recording
// file (their templates, filled as the daemon fills them); every other chain,
// however close, stays with the media player.  And the copy itself: a file
// gets the tuner's stream byte for byte to its end; viewers get whole
// packets, continuous, from their join on, while one that stops reading is
// dropped without holding up the others.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dvb_support.h"
#include "receiver/relay/copy_chain.h"
#include "tests/support/harness.h"

namespace {

TEST(CopyChain, TakesTheDaemonsCopyChainsAndLeavesTheRestToThePlayer) {
  using Kind = relay::CopyChain::Kind;
  struct Case {
    const char* chain;
    bool copied;
    Kind kind;
    int port;
    const char* user;
    const char* path;
  } cases[] = {
      {"#std{access=http,mux=ts,dst=:9006}", true, Kind::kHttp, 9006, "", ""},
      {"#std{access=http{user=anna},mux=ts,dst=:9006}", true, Kind::kHttp, 9006, "anna", ""},
      {"#std{access=http{user=\"a b\\\"c\"},mux=ts,dst=:9006}", true, Kind::kHttp, 9006, "a b\"c", ""},
      {"#std{access=file,mux=ts,dst=\"/vol/video/Recordings/2026-12-17_0300_One_News.ts\"}", true,
       Kind::kFile, 0, "", "/vol/video/Recordings/2026-12-17_0300_One_News.ts"},
      // Another spelling, another muxer, another output, more options.
      {"#std{access=http,mux=ts,dst=:9006,name=x}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=http,mux=ps,dst=:9006}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=http, mux=ts, dst=:9006}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=http,mux=ts,dst=127.0.0.1:9006}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=http,mux=ts,dst=:0}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=http,mux=ts,dst=:99999}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=http{user=anna,pwd=x},mux=ts,dst=:9006}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=http{user=},mux=ts,dst=:9006}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=file,mux=ts,dst=\"relative.ts\"}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=file,mux=ts,dst=/vol/a.ts}", false, Kind::kHttp, 0, "", ""},
      {"#std{access=file,mux=ts,dst=\"/vol/a.ts\"}:std{access=http,mux=ts,dst=:9006}", false,
       Kind::kHttp, 0, "", ""},
      {"#transcode{vcodec=h264}:std{access=http,mux=ts,dst=:9006}", false, Kind::kHttp, 0, "", ""},
      {"#duplicate{dst=std{access=http,mux=ts,dst=:9006}}", false, Kind::kHttp, 0, "", ""},
      {"", false, Kind::kHttp, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    relay::CopyChain got;
    ASSERT_EQ(relay::ParseCopyChain(c.chain, &got), c.copied);
    if (!c.copied) continue;
    EXPECT_TRUE(got.kind == c.kind);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(got.path, c.path);
  }
}

// ---- the copy itself, against a stand-in for the tuner ----------------------

namespace relay_copy {

constexpr int kPmtPid = 0x100, kVideo = 0x101, kAudio = 0x102;

// Where a packet's payload carries the test's running number.
uint32_t Number(const uint8_t* p) { return uint32_t(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7]; }
int PidOf(const uint8_t* p) { return (p[1] & 0x1f) << 8 | p[2]; }

// The tuner's stream of service `sid`: its PAT and PMT every 40 packets, and
// video and audio packets numbered in the order sent (video's 0, 2, 4...,
// audio's 1, 3, 5...).
std::vector<uint8_t> TunerStream(int sid, uint32_t packets) {
  dvbt::Mux m;
  for (uint32_t n = 0; n < packets; ++n) {
    if (n % 40 == 0) {
      m.Table(0, dvbt::PatSection(1, 0, {{sid, kPmtPid}}));
      m.Table(kPmtPid, dvbt::PmtSection(sid, 0, kVideo, {{0x1b, kVideo}, {0x04, kAudio}}));
    }
    const int pid = n % 2 ? kAudio : kVideo;
    std::vector<uint8_t> p = dvbt::EsPacket(pid, &m.cc[pid], 0);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    m.Add(p);
  }
  return m.ts;
}

// Stands in for the tuner on 127.0.0.1:`port`: answers one GET and sends
// `ts` in bits of a few packets, as the tuner does, as far as allowed, then
// closes.  A partial packet at the start checks that the copy finds the
// packets' start.
class FakeTuner {
 public:
  FakeTuner(int port, std::vector<uint8_t> ts) : ts_(std::move(ts)) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ok_ = bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_, 1) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~FakeTuner() {
    shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_);
  }
  bool ok() const { return ok_; }
  // Sends the stream up to its numbered packet `number` (nothing at first).
  void AllowThrough(uint32_t number) {
    size_t end = 0;
    while (end + 188 <= ts_.size()) {
      const uint8_t* p = ts_.data() + end;
      end += 188;
      if ((PidOf(p) == kVideo || PidOf(p) == kAudio) && Number(p) == number) break;
    }
    allowed_ = end;
  }

 private:
  void Serve() {
    int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    char req[2048];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, req, sizeof req, 0);
      if (n <= 0) break;
      head.append(req, static_cast<size_t>(n));
    }
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: video/MP2T\r\n\r\n\x12\x34";
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    size_t sent = 0;
    while (sent < ts_.size()) {
      if (sent >= allowed_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const size_t bit = std::min<size_t>(allowed_ - sent, 188 * (3 + sent % 9));
      if (send(fd, ts_.data() + sent, bit, MSG_NOSIGNAL) != static_cast<ssize_t>(bit)) break;
      sent += bit;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    close(fd);
  }

  std::vector<uint8_t> ts_;
  int listen_ = -1;
  bool ok_ = false;
  std::thread thread_;
  std::atomic<size_t> allowed_{0};
};

std::string TempFile() {
  char path[] = "/tmp/copy_chain_test.XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  return path;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Connects to the relay and asks for the stream; -1 while it does not listen.
int Viewer(int port, int rcvbuf = 0) {
  int fd = dvbt::ConnectLocal(port, rcvbuf);
  if (fd < 0) return -1;
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  return fd;
}

// What a viewer read, taken apart: the body's packets by the standard's
// rules (sync byte, PID, continuity counter) and the numbers it carries.
struct Watched {
  std::string error;  // the first thing wrong, "" if none
  size_t packets = 0;
  int first_pid = -1;
  uint32_t first_number = 0, last_number = 0;
  size_t numbered = 0;
};

Watched Check(const std::string& got) {
  Watched w;
  const size_t head = got.find("\r\n\r\n");
  if (got.compare(0, 15, "HTTP/1.0 200 OK") != 0 || head == std::string::npos) {
    w.error = "no stream header: " + got.substr(0, 40);
    return w;
  }
  const std::string body = got.substr(head + 4);
  if (body.size() % 188 != 0) w.error = "a partial packet at the end";
  std::map<int, int> last_cc;
  bool first_es = true;
  for (size_t i = 0; i + 188 <= body.size() && w.error.empty(); i += 188, ++w.packets) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(body.data()) + i;
    if (p[0] != 0x47) {
      w.error = "no sync byte at " + std::to_string(i);
      break;
    }
    const int pid = PidOf(p), cc = p[3] & 0xf;
    if (w.first_pid < 0) w.first_pid = pid;
    // Continuity: the next counter, or once the same one (a duplicate).
    auto it = last_cc.find(pid);
    if (it != last_cc.end() && cc != it->second && cc != ((it->second + 1) & 0xf))
      w.error = "counter of PID " + std::to_string(pid) + " jumps at packet " + std::to_string(w.packets);
    last_cc[pid] = cc;
    if (pid != kVideo && pid != kAudio) continue;
    const uint32_t n = Number(p);
    if (first_es) {
      w.first_number = n;
      first_es = false;
    } else if (n != w.last_number + 1) {
      w.error = "packet " + std::to_string(w.last_number + 1) + " missing, " + std::to_string(n) + " came";
    }
    w.last_number = n;
    ++w.numbered;
  }
  return w;
}

}  // namespace relay_copy

TEST(CopyChain, ARecordingFileHoldsEveryPacketTheTunerSentUpToItsEnd) {
  using namespace relay_copy;
  const int sid = th::FreePort();
  const std::vector<uint8_t> ts = TunerStream(sid, 20000);
  FakeTuner tuner(sid, ts);
  ASSERT_TRUE(tuner.ok());
  tuner.AllowThrough(UINT32_MAX);
  relay::CopyChain chain;
  chain.kind = relay::CopyChain::Kind::kFile;
  chain.path = TempFile();
  relay::CopyOptions opt;
  opt.source_address = "127.0.0.1";
  opt.source_port = sid;
  std::string err;
  EXPECT_EQ(relay::RunCopy(chain, opt, [] { return false; }, &err), relay::CopyEnd::kInputEnded) << err;
  // The two bytes before the first packet are not a packet; the rest is the
  // tuner's stream to its last byte, the moments held back at its end too.
  const std::string file = Slurp(chain.path);
  unlink(chain.path.c_str());
  ASSERT_EQ(file.size(), ts.size());
  EXPECT_TRUE(file == std::string(ts.begin(), ts.end()));
}

TEST(CopyChain, ViewersGetTheStreamWholeFromTheirJoinOnAndAStalledOneHoldsNobodyUp) {
  using namespace relay_copy;
  const int sid = th::FreePort();
  int port = th::FreePort();
  while (port == sid) port = th::FreePort();
  // About 9 MiB: far past the stalled viewer's backlog and socket buffers.
  const uint32_t total = 48000;
  FakeTuner tuner(sid, TunerStream(sid, total));
  ASSERT_TRUE(tuner.ok());

  relay::CopyChain chain;
  chain.kind = relay::CopyChain::Kind::kHttp;
  chain.port = port;
  relay::CopyOptions opt;
  opt.source_address = "127.0.0.1";
  opt.source_port = sid;
  opt.backlog_limit = 1u << 20;
  std::atomic<bool> stop{false};
  std::string err;
  relay::CopyEnd end = relay::CopyEnd::kStopped;
  std::thread copy([&] { end = relay::RunCopy(chain, opt, [&] { return stop.load(); }, &err); });

  int early = -1;
  const bool listening = th::WaitFor([&] { return (early = Viewer(port)) >= 0; });
  int stalled = listening ? Viewer(port, 4096) : -1;
  if (!listening || stalled < 0) {
    stop = true;
    copy.join();
    FAIL() << "the copy does not listen: " << err;
  }
  std::vector<std::string> got(2);
  std::atomic<uint32_t> seen[2] = {{0}, {0}};
  std::atomic<bool> headed[2] = {{false}, {false}};
  std::vector<int> fds = {early, -1};
  auto read_into = [&](int i) {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fds[i], buf, sizeof buf, 0);
      if (n <= 0) return;
      got[i].append(buf, static_cast<size_t>(n));
      // The running number of the last whole packet, for the wait below.
      const size_t head = got[i].find("\r\n\r\n");
      if (head == std::string::npos) continue;
      headed[i] = true;
      const size_t body = got[i].size() - head - 4;
      if (body < 188) continue;
      const uint8_t* p = reinterpret_cast<const uint8_t*>(got[i].data()) + head + 4 + (body / 188 - 1) * 188;
      if (PidOf(p) == kVideo || PidOf(p) == kAudio) seen[i] = Number(p);
    }
  };
  std::thread r0(read_into, 0);
  std::thread r1;
  // The stream begins once the first viewer is in (it has its header);
  // the late viewer joins once the copy has passed on the first part.
  const bool first_part = th::WaitFor([&] { return headed[0].load(); }, std::chrono::seconds(60)) &&
                          (tuner.AllowThrough(1999), true) &&
                          th::WaitFor([&] { return seen[0] == 1999; }, std::chrono::seconds(60));
  EXPECT_TRUE(first_part) << "the first viewer read up to " << seen[0];
  fds[1] = Viewer(port);
  if (fds[1] >= 0) r1 = std::thread(read_into, 1);
  EXPECT_TRUE(th::WaitFor([&] { return headed[1].load(); }, std::chrono::seconds(60)));
  tuner.AllowThrough(total - 1);

  // Both readers get to the last packet sent; the stalled one, left behind,
  // is dropped meanwhile (its connection ends while the copy runs on).
  const bool all = th::WaitFor([&] { return seen[0] == total - 1 && seen[1] == total - 1; },
                               std::chrono::seconds(120));
  bool dropped = false;
  th::WaitFor([&] {
    char buf[65536];
    ssize_t n;
    while ((n = recv(stalled, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    dropped = n == 0;
    return dropped;
  }, std::chrono::seconds(60));
  stop = true;
  copy.join();
  shutdown(fds[0], SHUT_RDWR);
  shutdown(fds[1], SHUT_RDWR);
  r0.join();
  if (r1.joinable()) r1.join();
  EXPECT_TRUE(all) << "last numbers read: " << seen[0] << ", " << seen[1];
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(end == relay::CopyEnd::kStopped || end == relay::CopyEnd::kInputEnded) << err;

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "viewer from the start" : "late viewer");
    const Watched w = Check(got[i]);
    EXPECT_EQ(w.error, "");
    // A viewer's first packet is the PAT: at the start the tuner's own, on
    // a late join the tables handed to it first.
    EXPECT_EQ(w.first_pid, 0);
    EXPECT_EQ(w.last_number, total - 1);
    EXPECT_EQ(w.numbered, w.last_number - w.first_number + 1);
    if (i == 0) {
      EXPECT_EQ(w.first_number, 0u);
    } else {
      EXPECT_GE(w.first_number, 1900u);
    }
  }
  close(stalled);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
