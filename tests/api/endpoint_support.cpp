/*
 * Raw opens a blocking loopback TCP connection and writes `head` in full. It then sends each body
 * piece after a 100 ms pause, stopping at the first failed send. Unless `close_early` is set, it
 * reads until the server closes or stays silent for 20 s, then splits the reply at the first blank
 * line. PostHead builds the request heads that these calls send.
 */
#include "tests/api/endpoint_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace orvodtv {

namespace ep {

RawReply Raw(int port, const std::string& head, const std::vector<std::string>& body_pieces,
             bool close_early) {
  RawReply r;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return r;
  }
  auto put = [&](const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      // A return of 0 or an error ends the write. MSG_NOSIGNAL makes a closed peer show up as an
      // error return rather than as SIGPIPE.
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  };
  bool ok = put(head);
  for (const auto& piece : body_pieces) {
    if (!ok) break;
    // The pause comes before every piece, the first included, so the head and the first piece
    // reach the server separately.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ok = put(piece);
  }
  if (close_early) {
    close(fd);
    return r;
  }
  std::string got;
  char buf[65536];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    // Reading stops on 20 s without data, on a poll error, or when recv reports the close.
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t end = got.find("\r\n\r\n");
  // Without a status line or a blank line, the reply keeps `answered` false and empty fields.
  if (got.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return r;
  r.answered = true;
  // From "HTTP/1.1 200 OK", the first space is at index 8, so atoi reads "200 OK" and gives 200.
  r.status = atoi(got.c_str() + got.find(' ') + 1);
  r.headers = got.substr(0, end);
  r.body = got.substr(end + 4);
  return r;
}

std::string PostHead(size_t length, const std::string& type) {
  std::string h = "POST /any/path?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!type.empty()) h += "Content-Type: " + type + "\r\n";
  h += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  return h;
}

}  // namespace ep

}  // namespace orvodtv
