// mhd_reference: the yardstick for the HTTP API's throughput.  A bare
// libmicrohttpd server in the daemon's threading mode (one internal polling
// thread, HTTP_SERVER_FLAGS) on 127.0.0.1 that reads each POST body and answers every
// request with the same 200-byte reply.  The daemon's dtv_status is measured
// against it with the same client (bench/run-api.sh).
//
//   build/bin/bench_mhd_reference <port>      (runs until SIGTERM/SIGINT)
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/api/http.h"

namespace orvodtv {

namespace {

// 200 bytes: a JSON object padded to size, like a status reply.
const std::string& Reply() {
  static const std::string reply = [] {
    std::string s = "{\"pad\":\"";
    s.append(200 - s.size() - 3, 'x');
    s += "\"}\n";
    return s;
  }();
  return reply;
}

int g_marker;  // per-request slot value: the body is being read

MHD_Result Handle(void*, MHD_Connection* connection, const char*, const char*, const char*,
                  const char*, size_t* upload_data_size, void** slot) {
  if (*slot == nullptr) {
    *slot = &g_marker;
    return MHD_YES;
  }
  if (*upload_data_size != 0) {
    *upload_data_size = 0;  // the body is read and dropped
    return MHD_YES;
  }
  MHD_Response* response = MHD_create_response_from_buffer(
      Reply().size(), const_cast<char*>(Reply().data()), MHD_RESPMEM_PERSISTENT);
  if (!response) return MHD_NO;
  MHD_Result r = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return r;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the polling thread inherits the mask

  MHD_Daemon* d = MHD_start_daemon(HTTP_SERVER_FLAGS, static_cast<uint16_t>(port),
                                   nullptr, nullptr, Handle, nullptr, MHD_OPTION_SOCK_ADDR, &addr,
                                   MHD_OPTION_END);
  if (!d) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  MHD_stop_daemon(d);
  return 0;
}

}  // namespace orvodtv

int main(int argc, char** argv) { return orvodtv::Main(argc, argv); }
