// The HTTP endpoint while many local connections are held open and fed one
// byte at a time: the status request must still be answered.  More than
// select's 1,024 descriptors are held, and the daemon starts with the usual
// soft limit of 1,024.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace orvodtv {

namespace {

using namespace std::chrono_literals;

constexpr int kHeld = 1500;

int ConnectNonBlocking(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// One dtv_status request on a fresh connection; its reply text, or "" when
// none came within the deadline (a liveness bound, not a speed figure).
std::string StatusWithin(int port, std::chrono::milliseconds deadline) {
  int fd = ConnectNonBlocking(port);
  if (fd < 0) return "";
  const std::string body = "action=dtv_status";
  const std::string req = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t sent = 0;
  std::string got;
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, static_cast<short>(sent < req.size() ? POLLOUT : POLLIN), 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count());
    if (poll(&p, 1, left > 0 ? left : 0) <= 0) continue;
    if (sent < req.size()) {
      ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
      continue;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t body_at = got.find("\r\n\r\n");
  return body_at == std::string::npos ? "" : got.substr(body_at + 4);
}

TEST(Endpoint, AnswersWhileManySlowConnectionsAreHeld) {
  th::TempRoot root;
  th::Daemon d(root);
  ASSERT_TRUE(d.start());

  // Our own side needs the descriptors; the daemon was started before this.
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < kHeld + 256)
    GTEST_SKIP() << "the hard descriptor limit " << rl.rlim_max << " is too low";
  rlim_t old_cur = rl.rlim_cur;
  rl.rlim_cur = kHeld + 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);

  std::vector<int> held;
  for (int i = 0; i < kHeld; ++i) {
    int fd = ConnectNonBlocking(d.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    held.push_back(fd);
  }
  const std::string line = "POST / HTTP/1.1\r\n";
  // Each round every held connection sends the next byte of a request line
  // and never finishes it; between rounds the status is asked for.
  int answered = 0, asked = 0;
  for (size_t round = 0; round < 4; ++round) {
    for (int fd : held) {
      ssize_t n = send(fd, &line[round], 1, MSG_NOSIGNAL);
      (void)n;  // a connection the server closed is not ours to judge here
    }
    std::this_thread::sleep_for(200ms);
    std::string reply = StatusWithin(d.port(), 5000ms);
    ++asked;
    if (reply.find("\"success\":true") != std::string::npos) ++answered;
    else ADD_FAILURE() << "round " << round << ": no status reply, got \"" << reply << "\"";
  }
  EXPECT_EQ(answered, asked);
  for (int fd : held) close(fd);
  rl.rlim_cur = old_cur;
  setrlimit(RLIMIT_NOFILE, &rl);
  // With the connections gone the daemon still serves.
  EXPECT_NE(StatusWithin(d.port(), 5000ms).find("\"success\":true"), std::string::npos);
}

}  // namespace

}  // namespace orvodtv
