// http_endpoint: raw bytes sent to the daemon's HTTP server, started
// in-process on a loopback port.  The requests are collected by the real
// callbacks; the dispatcher checks what the collector hands over (every
// value missing or 1 to 512 bytes, terminated) and runs the real dispatch
// for the actions that only read, in a private root with no main loop.
// Every request gets one connection: the bytes, the answer (or, when none
// comes at once, the end of sending and then the answer or the close), and
// a reset.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/api/dispatch.h"
#include "daemon/api/http.h"
#include "fuzz/support.h"
#include "platform/common/jsonx.h"

namespace orvodtv {

namespace {

int g_port = 0;

void CheckValue(const PostValue& v) {
  if (!v) return;
  const size_t n = strnlen(v.get(), POST_VALUE_MAX + 1);
  FZ_CHECK(n >= 1 && n <= POST_VALUE_MAX, "a kept value is 1 to 512 bytes");
}

std::string CheckingDispatch(const ApiRequest& req) {
  for (const PostValue* v : {&req.action, &req.service_id, &req.date, &req.start_time,
                             &req.channel_id, &req.enforce, &req.type, &req.uid, &req.isweekly,
                             &req.weekdaystatus, &req.end_date, &req.protocol})
    CheckValue(*v);
  static const char* const kReadOnly[] = {"dtv_status", "dtv_channels", "get_guide",
                                          "schedule_list", "scan_query"};
  bool readOnly = !req.action;
  for (const char* name : kReadOnly) readOnly = readOnly || strcmp(req.action.get(), name) == 0;
  if (!readOnly) return "{\"success\":true}\n";
  const std::string reply = dispatchAction(req);
  Json::Value parsed;
  FZ_CHECK(jsonx::Parse(reply, parsed), "a reply is JSON");
  FZ_CHECK(!reply.empty() && reply.back() == '\n', "a reply ends with a line feed");
  return reply;
}

// Whether `reply` holds a whole response: its header and as many bytes of
// body as its Content-Length says (the server's replies always carry one).
bool ReplyWhole(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  for (size_t line = reply.find("\r\n"); line < end; line = reply.find("\r\n", line + 2)) {
    static const char kLength[] = "content-length:";
    if (strncasecmp(reply.c_str() + line + 2, kLength, sizeof kLength - 1) == 0)
      return reply.size() - (end + 4) >= strtoull(reply.c_str() + line + 2 + sizeof kLength - 1,
                                                   nullptr, 10);
  }
  return false;
}

// Reads what the server sends until the reply is whole, the server closes
// (true), or nothing comes for `wait_ms`.
bool ReadReply(int fd, int wait_ms, std::string* reply) {
  char buf[4096];
  while (!ReplyWhole(*reply)) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    reply->append(buf, static_cast<size_t>(n));
  }
  return false;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    abort();
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::Root();
  g_port = FreeLoopbackPort();
  // The server lives as long as the fuzzing process; blocked signals as the
  // daemon starts it.
  if (!HttpServerStart(g_port, CheckingDispatch)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(g_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection is the server's fault; a connect cut short by
  // libFuzzer's own timer signal, or local ports running out for a moment
  // (thousands of connections a second), is ours: try again.
  int tries = 0;
  while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    fprintf(stderr, "connect: %s\n", strerror(err));
    FZ_CHECK((err == EADDRNOTAVAIL || err == EAGAIN || err == EINTR) && ++tries < 100,
             "the server accepts a connection");
    close(fd);
    usleep(10000);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
  }
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early on garbage
    sent += static_cast<size_t>(n);
  }
  // A whole request is answered within a moment.  Only then is the end of
  // sending signalled: an end that arrives together with the request may be
  // left unread by the server's edge-triggered reading, and the server would
  // then keep the connection until its idle time-out.
  std::string reply;
  bool closed = ReadReply(fd, 20, &reply);
  if (!closed && !ReplyWhole(reply)) {
    shutdown(fd, SHUT_WR);
    closed = ReadReply(fd, 500, &reply);
  }
  // A reset, not a close: the server drops its side at once instead of
  // holding thousands of finished connections through the run.
  linger reset = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  return 0;
}

}  // namespace orvodtv
