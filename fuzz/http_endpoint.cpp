// http_endpoint: raw bytes sent to the daemon's HTTP server, started
// in-process on a loopback port.  The requests are collected by the real
// callbacks; the dispatcher checks what the collector hands over (every
// value missing or 1 to 512 bytes, terminated) and runs the real dispatch
// for the actions that only read, in a private root with no main loop.
// Every request gets one connection: the bytes, then the end of sending,
// then the answer (or the close) is read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "daemon/api/dispatch.h"
#include "daemon/api/http.h"
#include "fuzz/support.h"
#include "platform/common/jsonx.h"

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
  FZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
           "the server accepts a connection");
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early on garbage
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  // Read until the server closes; a server that keeps a half-closed
  // connection waiting for more is left after 2 s (not a fault here).
  char buf[4096];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    if (recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  close(fd);
  return 0;
}
