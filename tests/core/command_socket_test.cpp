// The main loop's command socket, spoken to directly: one 32-byte reply per
// connection, and clients that misbehave never stop the loop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <string>

#include "tests/support/harness.h"

namespace orvodtv {

namespace {

const char kSocket[] = "/var/packages/Vidara/etc/dtv_socket_daemon";

int ConnectOnly(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.data(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a),
              static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(CommandSocket, EveryCodeGetsOne32ByteReply) {
  th::TempRoot root;
  th::Daemon d(root);
  ASSERT_TRUE(d.start());
  const std::string sock = root.at(kSocket);

  // Codes without an operation, and text that is no number, answer 0.
  for (const char* request : {"0", "4", "11", "-5", "abc", "99999999999999999999999999999999"}) {
    SCOPED_TRACE(request);
    std::string reply;
    EXPECT_EQ(th::SendCommandRaw(sock, request, &reply), 0);
    EXPECT_EQ(reply, std::string("0") + std::string(31, '\0'));
  }
  EXPECT_TRUE(d.alive());
}

TEST(CommandSocket, SilentAndChattyClientsDoNotStopTheLoop) {
  th::TempRoot root;
  th::Daemon d(root);
  ASSERT_TRUE(d.start());
  const std::string sock = root.at(kSocket);

  // Connects and says nothing; a real command queued behind it still gets
  // its answer within a few seconds.
  int silent = ConnectOnly(sock);
  ASSERT_GE(silent, 0);
  auto start = std::chrono::steady_clock::now();
  auto queued = std::async(std::launch::async, [&] {
    std::string reply;
    return th::SendCommandRaw(sock, "4", &reply) == 0 && reply.size() == 32;
  });
  ASSERT_EQ(queued.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(queued.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  close(silent);
  EXPECT_TRUE(th::WaitFor([&] {
    return root.read("/var/log/orvodtv.log").find("socket read error") != std::string::npos;
  }));

  // 100 bytes: only the first 32 are read; the loop carries on.
  th::SendCommandRaw(sock, std::string(100, '7'));
  // Connects and closes at once.
  close(ConnectOnly(sock));

  std::string reply;
  EXPECT_EQ(th::SendCommandRaw(sock, "0", &reply), 0);
  EXPECT_EQ(reply.size(), 32u);
  EXPECT_TRUE(d.alive());
  EXPECT_EQ(d.post("").body, "{\"errno\":401,\"success\":false}\n");
}

}  // namespace

}  // namespace orvodtv
