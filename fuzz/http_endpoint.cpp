// http_endpoint: raw bytes sent to the daemon's HTTP server, in-process and
// without a thread: the server runs without a listening socket, each input
// is handed to it as one connection over a socket pair, and this thread
// drives it until the server closes that connection.  The requests are
// collected by the real callbacks; the dispatcher checks what the collector
// hands over (every value missing or 1 to 512 bytes, terminated) and runs
// the real dispatch for the actions that only read, in a private root with
// no main loop.  Once the client has sent everything and ended its side,
// the server must close within a bounded number of runs, and whatever it
// sent must be HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/api/dispatch.h"
#include "daemon/api/http.h"
#include "fuzz/support.h"
#include "platform/common/jsonx.h"

namespace orvodtv {

namespace {

HttpServer* g_server = nullptr;

void CheckValue(const PostValue& v) {
  if (!v) return;
  const size_t n = strnlen(v.get(), POST_VALUE_MAX + 1);
  FZ_CHECK(n >= 1 && n <= POST_VALUE_MAX, "a kept value is 1 to 512 bytes");
}

std::string CheckingDispatch(const ApiRequest& req) {
  for (const PostValue* v : {&req.action, &req.service_id, &req.date, &req.start_time,
                             &req.channel_id, &req.enforce, &req.type, &req.uid, &req.isweekly,
                             &req.weekdaystatus, &req.end_date, &req.protocol, &req.text})
    CheckValue(*v);
  static const char* const kReadOnly[] = {"dtv_status", "dtv_channels", "get_guide",
                                          "schedule_list", "scan_query", "guide_search"};
  bool readOnly = !req.action;
  for (const char* name : kReadOnly) readOnly = readOnly || strcmp(req.action.get(), name) == 0;
  if (!readOnly) return "{\"success\":true}\n";
  const std::string reply = dispatchAction(req);
  Json::Value parsed;
  FZ_CHECK(jsonx::Parse(reply, parsed), "a reply is JSON");
  FZ_CHECK(!reply.empty() && reply.back() == '\n', "a reply ends with a line feed");
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::Root();
  g_server = HttpServerStartDriven(CheckingDispatch);
  if (!g_server) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MHD_Daemon* mhd = HttpServerDaemon(g_server);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) abort();
  // The real server only ever sees loopback peers.
  sockaddr_in peer = {};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(40000);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FZ_CHECK(MHD_add_connection(mhd, pair[1], reinterpret_cast<sockaddr*>(&peer), sizeof peer) ==
               MHD_YES,
           "the server takes a connection");
  const int client = pair[0];
  size_t sent = 0;
  bool ended = false, closed = false;
  std::string reply;
  // While bytes are pending every run reads or answers some of them, and a
  // run reads kilobytes: only a server that stopped making progress comes
  // near this bound.
  const size_t max_runs = 64 + size / 16;
  for (size_t run = 0; !closed; ++run) {
    FZ_CHECK(run < max_runs, "the server ends a connection whose client has said all");
    if (sent < size) {
      const ssize_t n = send(client, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<size_t>(n);
      else if (errno != EAGAIN)
        sent = size;  // the server closed early, as it may on garbage
    }
    if (sent == size && !ended) {
      shutdown(client, SHUT_WR);
      ended = true;
    }
    FZ_CHECK(MHD_run(mhd) == MHD_YES, "the server runs");
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n > 0) {
        reply.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || errno != EAGAIN) closed = true;
      break;
    }
  }
  close(client);
  // What the server sent, interim "100 Continue" included, is HTTP.
  FZ_CHECK(reply.empty() || reply.compare(0, 7, "HTTP/1.") == 0, "a reply is HTTP");
  return 0;
}

}  // namespace orvodtv
