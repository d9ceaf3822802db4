// The tuner's HTTP fan-out: a reader that stops reading is dropped alone
// while another gets every byte in order; a login is asked for and checked.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "receiver/relay/ts_server.h"
#include "tests/dvb/dvb_support.h"
#include "tests/support/harness.h"

namespace {

void SendAll(int fd, const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); }

// Reads until the peer closes or `limit` bytes came, counting in `count`.
std::string ReadAll(int fd, size_t limit, std::atomic<size_t>* count) {
  std::string got;
  char buf[65536];
  while (got.size() < limit) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    *count = got.size();
  }
  return got;
}

TEST(TsServer, AStalledReaderIsDroppedAloneAndTheOtherGetsEverything) {
  relay::TsServer server;
  std::string err;
  int port = th::FreePort();
  ASSERT_TRUE(server.Listen("127.0.0.1", port, &err)) << err;
  server.SetBacklogLimit(2u << 20);
  const std::vector<uint8_t> intro = {1, 2, 3};
  auto intro_fn = [&] { return intro; };

  int stalled = dvbt::ConnectLocal(port, 4096);
  int reader = dvbt::ConnectLocal(port);
  ASSERT_GE(stalled, 0);
  ASSERT_GE(reader, 0);
  SendAll(stalled, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  SendAll(reader, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (server.Readers() < 2) server.Service(10, intro_fn);

  // 16 MiB, far past the stalled reader's backlog and socket buffers.
  const size_t chunk = 188 * 100, total = 16u << 20;
  std::string received;
  std::atomic<size_t> count{0};
  // The last chunk may pass `total`: the reader must not stop short of it
  // (it did when a busy machine handed it the tail in pieces).
  std::thread t([&] { received = ReadAll(reader, total + chunk + 4096, &count); });
  std::vector<uint8_t> data(chunk);
  size_t sent = 0;
  for (uint32_t n = 0; sent < total; ++n) {
    for (size_t i = 0; i < chunk; ++i) data[i] = static_cast<uint8_t>((sent + i) * 7 / 3);
    server.Broadcast(data.data(), data.size());
    sent += chunk;
    server.Service(0, intro_fn);
    // A stream comes at its bitrate: the reader keeps up, more or less.  The
    // wait is on the reader, however slow a busy machine makes it; the
    // deadline only ends a test that would otherwise hang.
    const auto deadline = std::chrono::steady_clock::now() + th::Stretch(std::chrono::milliseconds(120000));
    while (count + (1u << 20) < sent && std::chrono::steady_clock::now() < deadline) server.Service(1, intro_fn);
  }
  // Let the reader drain what is queued for it, then close.
  const auto deadline = std::chrono::steady_clock::now() + th::Stretch(std::chrono::milliseconds(120000));
  while (count < sent + 3 && std::chrono::steady_clock::now() < deadline) server.Service(5, intro_fn);
  EXPECT_EQ(server.Dropped(), 1u);
  EXPECT_EQ(server.Readers(), 1u);
  shutdown(reader, SHUT_RDWR);
  t.join();

  size_t header = received.find("\r\n\r\n");
  ASSERT_NE(header, std::string::npos);
  EXPECT_EQ(received.compare(0, 15, "HTTP/1.0 200 OK"), 0) << received.substr(0, 40);
  std::string body = received.substr(header + 4);
  ASSERT_EQ(body.size(), intro.size() + sent);
  EXPECT_EQ(body.substr(0, 3), std::string("\1\2\3"));
  size_t wrong = 0;
  for (size_t i = 0; i < sent; ++i)
    wrong += static_cast<uint8_t>(body[3 + i]) != static_cast<uint8_t>(i * 7 / 3);
  EXPECT_EQ(wrong, 0u);
  close(stalled);
  close(reader);
}

TEST(TsServer, AskedForALoginItServesOnlyTheRightOne) {
  relay::TsServer server;
  std::string err;
  int port = th::FreePort();
  ASSERT_TRUE(server.Listen("127.0.0.1", port, &err)) << err;
  server.RequireLogin("alice", "s3cret:x");
  // "alice:s3cret:x" in Base64 (RFC 4648), as a browser sends it.
  EXPECT_EQ(relay::Base64("alice:s3cret:x"), "YWxpY2U6czNjcmV0Ong=");
  struct Case {
    const char* what;
    std::string headers;
    const char* status;
  } cases[] = {
      {"no login", "", "HTTP/1.0 401"},
      {"wrong password", "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n", "HTTP/1.0 401"},
      {"right login", "Authorization: Basic YWxpY2U6czNjcmV0Ong=\r\n", "HTTP/1.0 200"},
  };
  for (const Case& c : cases) {
    int fd = dvbt::ConnectLocal(port);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n");
    std::string got;
    for (int i = 0; i < 200 && got.find("\r\n\r\n") == std::string::npos; ++i) {
      server.Service(10, [] { return std::vector<uint8_t>{0x47}; });
      char buf[512];
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got.compare(0, 12, c.status), 0) << c.what << ": " << got;
    close(fd);
  }
}

}  // namespace
