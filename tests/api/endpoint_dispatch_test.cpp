// Dispatch and the reply envelope, and the command client against a
// stand-in main loop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "daemon/api/command_client.h"
#include "daemon/api/dispatch.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "tests/support/harness.h"

namespace orvodtv {

namespace {

// With a null action the request carries no action at all, which dispatch answers with 401.
std::string DispatchWith(const char* action) {
  ApiRequest r;
  if (action) r.action = copyPostValue(action, strlen(action));
  return dispatchAction(r);
}

TEST(Dispatch, Envelope) {
  EXPECT_EQ(DispatchWith(nullptr), "{\"errno\":401,\"success\":false}\n");
  for (const char* unknown : {"DTV_STATUS", "dtv_statusx", "dtv", "nothing"}) {
    SCOPED_TRACE(unknown);
    // Unknown names, including near misses in case or length, get exactly "null\n".
    EXPECT_EQ(DispatchWith(unknown), "null\n");
  }
}

TEST(Dispatch, TableNamesEveryActionInOrder) {
  const char* const names[] = {
      "dtv_channels",         "scan_start",    "scan_query",      "scan_stop",
      "dtv_status",           "get_guide",     "schedule_add",    "schedule_repeat_add",
      "schedule_repeat_edit", "schedule_list", "schedule_delete", "schedule_delete_passed",
      "record_stop",          "broadcast_start", "broadcast_stop", "broadcast_connect",
      "guide_state",          "guide_update",  "schedule_check",  "guide_search",
      "dtv_signal"};
  // The handlers read files and the command socket, so everything stays under a temporary root.
  th::TempRoot root;  // the handlers look at files and the command socket
  th::ScopedRoot scoped(root.path());
  size_t count = 0;
  const ActionEntry* table = ActionTable(&count);
  // The table must hold exactly the 21 names below, in this order.
  ASSERT_EQ(count, sizeof names / sizeof names[0]);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_STREQ(table[i].name, names[i]);
    // Whatever the handler makes of a request without parameters, the
    // envelope carries its verdict and ends in a line feed.
    ASSERT_NE(table[i].handler, nullptr) << names[i];
    std::string reply = DispatchWith(names[i]);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), '\n');
    Json::Value v;
    ASSERT_TRUE(jsonx::Parse(reply, v)) << names[i];
    EXPECT_TRUE(jsonx::Get(v, "success").isBool()) << names[i] << ": " << reply;
  }
}

TEST(Dispatch, LongRepliesAreSentWhole) {
  Json::Value doc;
  for (int i = 0; i < 5000; ++i) doc["data"].append("programme " + std::to_string(i));
  doc["success"] = true;
  std::string text = ReplyText(doc);
  // Longer than 65534 bytes, so the text must come through whole and parse back to the same
  // document.
  ASSERT_GT(text.size(), 65534u);
  EXPECT_EQ(text.back(), '\n');
  Json::Value back;
  EXPECT_TRUE(jsonx::Parse(text, back));
  EXPECT_EQ(back, doc);
}

// A stand-in main loop: accepts one connection, records the request and
// answers `answer` (as is, no padding).
class FakeLoop {
 public:
  // Binds the socket path the command client uses under the current root; unlinking first clears a
  // socket left by the previous case.
  explicit FakeLoop(std::string answer) : answer_(std::move(answer)) {
    path_ = paths::SocketFile();
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // The path is copied without its terminator; the zeroed address supplies it.
    memcpy(a.sun_path, path_.data(), path_.size());
    unlink(path_.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 1) == 0;
    // The thread serves a single connection and reads at most 64 bytes in one read.
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[64] = {};
      ssize_t n = read(c, buf, sizeof buf);
      if (n > 0) request_.assign(buf, static_cast<size_t>(n));
      // An empty answer closes the connection silently, which the client reports as -1.
      if (!answer_.empty()) send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      close(c);
    });
  }
  ~FakeLoop() {
    // Shutting the listening socket ends an accept still waiting for a client, so the join below
    // returns.
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  bool bound() const { return bound_; }
  std::string request() {
    // Joining first guarantees the thread has finished writing request_.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  std::string answer_, path_, request_;
  int fd_ = -1;
  bool bound_ = false;
  std::thread thread_;
};

TEST(CommandClient, ExchangeAndFailures) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  // With no socket bound the exchange fails with -1.
  EXPECT_EQ(sendDaemonCommand(3), -1);  // nobody listening

  struct Case {
    const char* what;
    std::string answer;
    int code;
    int result;
  };
  // The answer is read as an integer from its first 31 bytes: thirty zeros and "1" give 1 and the
  // trailing "5" is ignored, no digits give 0, and a close without answer gives -1.
  const Case cases[] = {
      {"padded answer", std::string("506") + std::string(29, '\0'), 3, 506},
      {"negative answer", std::string("-1") + std::string(30, '\0'), 8, -1},
      {"32 digits are read as their first 31",
       std::string(30, '0') + "1" + "5", 7, 1},
      {"no digits", std::string(32, 'x'), 1, 0},
      {"closed without answer", "", 9, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLoop loop(c.answer);
    ASSERT_TRUE(loop.bound());
    EXPECT_EQ(sendDaemonCommand(c.code), c.result);
    // The request is the code's decimal text with no padding.
    EXPECT_EQ(loop.request(), std::to_string(c.code));
  }
}

}  // namespace

}  // namespace orvodtv
