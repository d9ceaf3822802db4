// live.cgi behind a real lighttpd, with a stand-in tuner serving a
// transport stream on 127.0.0.126:<service id> as the tune program does: a
// request made before the stream exists gets it once the tuner serves it; a
// viewer that stops reading is dropped and the stream stopped after the
// idle time, with no relay left running.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "cgi/live/live_cgi.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "tests/cgi/cgi_support.h"

namespace {

constexpr long long kFrequency = 506000000;

// The tune program's part: a listener on 127.0.0.126 whose port is the
// service id, answering each connection in turn with an HTTP header and
// the stream, sent `rounds` times (0: until the reader goes).
class Tuner {
 public:
  Tuner(const std::string& ts, int rounds) : ts_(ts), rounds_(rounds) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.126", &a.sin_addr);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Tuner() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Starts serving (the port was only reserved until now).
  void Serve() {
    listen(fd_, 8);
    thread_ = std::thread([this] {
      // One connection after the other, until the stand-in goes.
      while (!stop_) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++connections_;
        char req[1024];
        if (read(c, req, sizeof req) <= 0) {
          close(c);
          continue;
        }
        const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n";
        bool ok = send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        for (int r = 0; ok && !stop_ && (rounds_ == 0 || r < rounds_); ++r) {
          for (size_t off = 0; ok && off < ts_.size();) {
            ssize_t n = send(c, ts_.data() + off, ts_.size() - off, MSG_NOSIGNAL);
            ok = n > 0;
            if (ok) off += static_cast<size_t>(n);
          }
        }
        dropped_ = !ok;
        close(c);
      }
    });
  }
  int connections() const { return connections_; }
  bool dropped() const { return dropped_; }

 private:
  std::string ts_;
  int rounds_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false}, dropped_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class LiveCgi : public ::testing::Test {
 protected:
  static std::string ts_;

  static void SetUpTestSuite() {
    char dir[] = "/tmp/orvo-live-fixture.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/h264.ts";
    ASSERT_EQ(system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi "
                      "-i sine=f=440:sample_rate=48000 -t 3 -c:v libx264 -g 25 -c:a aac -f mpegts '" +
                      file + "'").c_str()), 0);
    ASSERT_TRUE(fileio::ReadFile(file, ts_));
    system(("rm -rf '" + std::string(dir) + "'").c_str());
  }

  void SetUp() override {
    cgit::WritePlatform(root_, {"root", "nobody"}, "{}");
    root_.mkdirs("/www/protected");
    ASSERT_EQ(symlink((th::BinDir() + "/live.cgi").c_str(), root_.at("/www/protected/live.cgi").c_str()), 0);
    web_.reset(new cgit::Lighttpd(root_, {{"nobody", "nobodypw"}}, daemon_.port()));
    ASSERT_TRUE(web_->started()) << web_->error_log();
  }

  void Streaming(int sid) {
    root_.write("/var/packages/Vidara/etc/stream.conf",
                R"({"channel_id": )" + std::to_string(sid) + R"(, "frequency": )" +
                    std::to_string(kFrequency) + "}");
  }

  // Processes with this test's root in their environment (the relays and
  // what they leave behind), lighttpd and this test aside.
  int Running(const std::string& name) const {
    int n = 0;
    const std::string mark = "ORVODTV_ROOT=" + root_.path();
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0 || pid == getpid()) continue;
      std::string env, cmd;
      fileio::ReadFile("/proc/" + std::string(e->d_name) + "/environ", env);
      fileio::ReadFile("/proc/" + std::string(e->d_name) + "/cmdline", cmd);
      if (cmd.find("lighttpd") != std::string::npos) continue;
      if (!name.empty() && cmd.find(name) == std::string::npos) continue;
      for (size_t at = 0; (at = env.find(mark, at)) != std::string::npos; at += mark.size())
        if (at + mark.size() == env.size() || env[at + mark.size()] == '\0') {
          ++n;
          break;
        }
    }
    if (d) closedir(d);
    return n;
  }

  // A viewer's request for the channel of the tuner at `port` on a socket
  // with a small receive window, so that a viewer who stops reading
  // stalls the relay soon; the socket, or -1.
  int Watch(int port) const {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return -1;
    int small = 4096;
    setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(web_->port()));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    const std::string req = "GET /protected/live.cgi?channel=" + std::to_string(port) + "%40" +
                            std::to_string(kFrequency) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic bm9ib2R5Om5vYm9keXB3\r\n\r\n";
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        write(c, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      close(c);
      return -1;
    }
    return c;
  }

  std::string Url(int sid) const {
    return "http://127.0.0.1:" + std::to_string(web_->port()) + "/protected/live.cgi?channel=" +
           std::to_string(sid) + "%40" + std::to_string(kFrequency);
  }

  th::TempRoot root_;
  cgit::FakeDaemon daemon_;
  std::unique_ptr<cgit::Lighttpd> web_;
};

std::string LiveCgi::ts_;

// The page asks together with broadcast_connect: the relay waits for the
// stream settings to name the channel and for the tuner to serve it, then
// hands over the stream as it comes (H.264 with AAC: byte for byte).
TEST_F(LiveCgi, RequestMadeBeforeTheStreamGetsItOnceTheTunerServes) {
  Tuner tuner(ts_, 1);
  ASSERT_GT(tuner.port(), 0);
  Streaming(tuner.port() + 1);  // still the channel watched before
  th::RunResult got;
  std::thread viewer([&] {
    got = th::Run({"/usr/bin/curl", "-s", "--noproxy", "*", "--max-time", "60", "-u", "nobody:nobodypw",
                   Url(tuner.port())});
  });
  // The relay is waiting before the daemon has switched.
  const bool waiting = th::WaitFor([&] { return Running("live.cgi") > 0; });
  if (waiting) {
    Streaming(tuner.port());
    tuner.Serve();
  }
  viewer.join();
  ASSERT_TRUE(waiting) << web_->error_log();
  EXPECT_EQ(tuner.connections(), 1);
  EXPECT_TRUE(got.out == ts_) << "relayed " << got.out.size() << " of " << ts_.size() << " bytes: "
                              << got.out.substr(0, 200);
}

// A channel text that is no channel is answered at once with "nothing is
// streamed", the daemon's code 624, and the tuner is never asked.
TEST_F(LiveCgi, ChannelThatIsNoChannelIsRefusedAtOnce) {
  for (const char* channel : {"abc", "70000%40506000000", "0%40506000000"}) {
    SCOPED_TRACE(channel);
    th::RunResult r = th::Run({"/usr/bin/curl", "-s", "--noproxy", "*", "--max-time", "20", "-u",
                               "nobody:nobodypw",
                               "http://127.0.0.1:" + std::to_string(web_->port()) +
                                   "/protected/live.cgi?channel=" + channel});
    Json::Value v;
    jsonx::Parse(r.out, v);
    EXPECT_EQ(v["errno"], 624) << r.out;
    EXPECT_EQ(v["success"], false);
  }
}

// A request a page of another site makes the browser send (its Origin, or
// the browser's own Sec-Fetch-Site) is refused before the tuner is asked;
// the page's own request and a player that sends neither get the stream.
TEST_F(LiveCgi, RequestOfAnotherSiteIsRefused) {
  Tuner tuner(ts_, 0);
  ASSERT_GT(tuner.port(), 0);
  Streaming(tuner.port());
  tuner.Serve();
  const std::string host = "127.0.0.1:" + std::to_string(web_->port());
  struct Case {
    std::vector<std::string> headers;
    bool refused;
  } cases[] = {
      {{"Origin: http://evil.example"}, true},
      {{"Sec-Fetch-Site: cross-site"}, true},
      {{"Sec-Fetch-Site: same-site"}, true},
      {{"Origin: http://" + host, "Sec-Fetch-Site: cross-site"}, true},
      {{"Origin: http://127.0.0.1:1", "Sec-Fetch-Site: same-origin"}, true},
      {{"Sec-Fetch-Site: same-origin"}, false},
      {{"Origin: http://" + host, "Sec-Fetch-Site: same-origin"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "--noproxy", "*", "--max-time", "5",
                                     "-u", "nobody:nobodypw"};
    std::string trace;
    for (const std::string& h : c.headers) {
      args.insert(args.end(), {"-H", h});
      trace += h + "; ";
    }
    SCOPED_TRACE(trace);
    args.push_back(Url(tuner.port()));
    const int before = tuner.connections();
    th::RunResult r = th::Run(args);
    if (c.refused) {
      Json::Value v;
      ASSERT_TRUE(jsonx::Parse(r.out, v)) << r.out.substr(0, 200);
      EXPECT_EQ(jsonx::StrAt(jsonx::Get(v, "errno"), "key"), "error_origin") << r.out;
      EXPECT_EQ(tuner.connections(), before);
    } else {
      // The stream as it comes, cut off by curl's own time limit.
      EXPECT_GE(r.out.size(), 188u * 100) << r.out.substr(0, 200);
      EXPECT_EQ(static_cast<unsigned char>(r.out[0]), 0x47) << r.out.substr(0, 200);
    }
  }
}

// A viewer that connects and then reads nothing: once every buffer on the
// way is full, the relay gives it up after its stall time and lets go of
// the tuner; with no viewer left, the stream is stopped after the idle time
// (broadcast_stop to the daemon), and nothing of the relay stays behind.
TEST_F(LiveCgi, StalledViewerIsDroppedAndTheIdleStreamStopped) {
  Tuner tuner(ts_, 0);
  ASSERT_GT(tuner.port(), 0);
  Streaming(tuner.port());
  tuner.Serve();
  daemon_.answer("action=broadcast_stop", R"({"success":true})");
  const int c = Watch(tuner.port());
  ASSERT_GE(c, 0);
  // Nothing is read from here on.
  const auto stall = std::chrono::seconds(LiveCGI::kStallSeconds);
  const auto idle = std::chrono::seconds(LiveCGI::kIdleSeconds);
  EXPECT_TRUE(th::WaitFor([&] { return tuner.dropped(); }, stall * 4))
      << "the relay still holds the tuner (connections " << tuner.connections() << ")\n" << web_->error_log();
  EXPECT_TRUE(th::WaitFor([&] { return daemon_.count("action=broadcast_stop") == 1; }, idle * 2))
      << "the idle stream was not stopped";
  close(c);
  EXPECT_TRUE(th::WaitFor([&] { return Running("") == 0; })) << Running("") << " processes left";
}

// A viewer who goes while the relay still waits for the tuner leaves a
// stream the daemon may be starting for it: once the relay has given up
// waiting and the idle time has passed with nobody watching, it is
// stopped, unless the media application's segmented stream runs beside it
// (a stop would end that one too).  Real waits of the start and idle times.
TEST_F(LiveCgi, ViewerGoneBeforeTheTunerServesLeavesNoStreamBehind) {
  Tuner tuner(ts_, 0);  // reserved, never serving
  ASSERT_GT(tuner.port(), 0);
  Streaming(tuner.port() + 1);  // the daemon has not switched yet
  daemon_.answer("action=broadcast_stop", R"({"success":true})");
  const struct {
    const char* status;
    int stops;
  } cases[] = {
      {R"({"success":true,"stream_process":4000,"livehttpstream_process":0})", 1},
      {R"({"success":true,"stream_process":4000,"livehttpstream_process":4001})", 0},
  };
  const auto idle = std::chrono::seconds(LiveCGI::kIdleSeconds);
  const auto start = std::chrono::seconds(LiveCGI::kStartSeconds);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    daemon_.answer("action=dtv_status", c.status);
    const int before = daemon_.count("action=broadcast_stop");
    const int viewer = Watch(tuner.port());
    ASSERT_GE(viewer, 0);
    ASSERT_TRUE(th::WaitFor([&] { return Running("live.cgi") > 0; })) << web_->error_log();
    close(viewer);
    // Nothing of the relay is left once its idle check has run.
    EXPECT_TRUE(th::WaitFor([&] { return Running("") == 0; }, start + idle * 2)) << Running("") << " processes left";
    EXPECT_EQ(daemon_.count("action=broadcast_stop") - before, c.stops);
  }
}

// A viewer that goes and comes back within the idle time (a page reloaded,
// a phone's connection renewed) finds the stream still running: the check
// after the first viewer left sees the second one and leaves the stream
// alone; once the last viewer has gone for the idle time, it is stopped.
// Real waits of the idle time: the relay has no shorter setting.
TEST_F(LiveCgi, ViewerBackWithinTheIdleTimeKeepsTheStream) {
  Tuner tuner(ts_, 0);
  ASSERT_GT(tuner.port(), 0);
  Streaming(tuner.port());
  tuner.Serve();
  daemon_.answer("action=broadcast_stop", R"({"success":true})");
  // The first viewer takes some of the stream and goes.
  int first = Watch(tuner.port());
  ASSERT_GE(first, 0);
  char buf[4096];
  size_t got = 0;
  while (got < 188u * 200) {
    ssize_t n = read(first, buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ASSERT_GE(got, 188u * 200) << web_->error_log();
  close(first);
  ASSERT_TRUE(th::WaitFor([&] { return tuner.dropped(); }, std::chrono::seconds(LiveCGI::kStallSeconds * 2)))
      << "the first viewer's relay still holds the tuner";
  // The second comes at once and keeps reading, at a viewer's pace.
  int second = Watch(tuner.port());
  ASSERT_GE(second, 0);
  std::atomic<bool> reading{true};
  std::atomic<size_t> received{0};
  std::thread viewer([&] {
    char b[4096];
    while (reading) {
      ssize_t n = read(second, b, sizeof b);
      if (n <= 0) break;
      received += static_cast<size_t>(n);
      usleep(20 * 1000);
    }
  });
  const auto idle = std::chrono::seconds(LiveCGI::kIdleSeconds);
  // The first viewer's idle check has run once only the second relay is left.
  EXPECT_TRUE(th::WaitFor([&] { return received > 0 && Running("live.cgi") == 1; }, idle * 2))
      << Running("live.cgi") << " relays and checks";
  EXPECT_EQ(daemon_.count("action=broadcast_stop"), 0) << "the stream was stopped under a viewer";
  const size_t now = received;
  EXPECT_TRUE(th::WaitFor([&] { return received > now + 188u * 100; })) << "the second viewer's stream stopped";
  reading = false;
  viewer.join();
  close(second);
  EXPECT_TRUE(th::WaitFor([&] { return daemon_.count("action=broadcast_stop") == 1; }, idle * 2))
      << "the stream the last viewer left was not stopped";
  EXPECT_TRUE(th::WaitFor([&] { return Running("") == 0; })) << Running("") << " processes left";
}

}  // namespace
