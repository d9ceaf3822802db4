// ts_server: non-blocking HTTP fan-out of a transport stream.  See ts_server.h.
#include "receiver/relay/ts_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace relay {

namespace {

constexpr size_t kMaxRequest = 8192;
constexpr size_t kMaxClients = 128;

const char kStreamHeader[] =
    "HTTP/1.0 200 OK\r\n"
    "Content-Type: video/MP2T\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: close\r\n\r\n";

}  // namespace

std::string Base64(const std::string& in) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

TsServer::~TsServer() {
  for (Client& c : clients_)
    if (c.fd >= 0) close(c.fd);
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool TsServer::Listen(const std::string& address, int port, std::string* err) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = std::string("socket: ") + strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (address.empty()) {
    a.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    close(fd);
    *err = "bad address " + address;
    return false;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    *err = (address.empty() ? std::string("*") : address) + ":" + std::to_string(port) + ": " +
           strerror(errno);
    close(fd);
    return false;
  }
  listen_fd_ = fd;
  return true;
}

void TsServer::RequireLogin(const std::string& user, const std::string& password) {
  auth_ = user.empty() ? "" : "Basic " + Base64(user + ":" + password);
}

size_t TsServer::Readers() const {
  size_t n = 0;
  for (const Client& c : clients_) n += c.fd >= 0 && c.streaming;
  return n;
}

void TsServer::Close(Client& c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
}

void TsServer::Accept() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (clients_.size() >= kMaxClients) {
      close(fd);
      continue;
    }
    int one = 1;
    // Packets go out as they come; the stream is not a bulk transfer.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Client c;
    c.fd = fd;
    clients_.push_back(std::move(c));
    ReadRequest(clients_.back());
  }
}

void TsServer::ReadRequest(Client& c) {
  char buf[2048];
  for (;;) {
    ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) {
      Close(c);  // the reader left
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Close(c);
      return;
    }
    if (c.streaming) continue;  // nothing more is expected; ignored
    c.request.append(buf, static_cast<size_t>(n));
    size_t end = c.request.find("\r\n\r\n");
    if (end == std::string::npos) end = c.request.find("\n\n");
    if (end == std::string::npos) {
      if (c.request.size() > kMaxRequest) Close(c);
      continue;
    }
    std::string head = c.request.substr(0, end);
    c.request.clear();
    const bool get = head.compare(0, 4, "GET ") == 0;
    const bool only_head = head.compare(0, 5, "HEAD ") == 0;
    std::string reply;
    if (!get && !only_head) {
      reply = "HTTP/1.0 405 Method Not Allowed\r\nConnection: close\r\n\r\n";
    } else if (!auth_.empty()) {
      bool ok = false;
      size_t pos = 0;
      while ((pos = head.find('\n', pos)) != std::string::npos) {
        ++pos;
        if (strncasecmp(head.c_str() + pos, "Authorization:", 14) != 0) continue;
        size_t v = head.find_first_not_of(" \t", pos + 14);
        size_t e = head.find_first_of("\r\n", v);
        ok = v != std::string::npos && head.substr(v, e == std::string::npos ? e : e - v) == auth_;
      }
      if (!ok)
        reply = "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"stream\"\r\n"
                "Connection: close\r\n\r\n";
    }
    if (!reply.empty() || only_head) {
      if (reply.empty()) reply = kStreamHeader;
      send(c.fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      Close(c);
      return;
    }
    c.streaming = true;
    Queue(c, reinterpret_cast<const uint8_t*>(kStreamHeader), sizeof kStreamHeader - 1);
    if (intro_) {
      std::vector<uint8_t> first = intro_();
      if (!first.empty()) Queue(c, first.data(), first.size());
    }
    Flush(c);
    return;
  }
}

void TsServer::Queue(Client& c, const uint8_t* data, size_t len) {
  if (c.fd < 0) return;
  if (c.pending.size() - c.sent + len > backlog_limit_) {
    // A reader this far behind is not reading: drop it rather than let it
    // grow without end.
    ++dropped_;
    Close(c);
    return;
  }
  if (c.sent > 0 && c.sent * 2 >= c.pending.size()) {
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<long>(c.sent));
    c.sent = 0;
  }
  c.pending.insert(c.pending.end(), data, data + len);
}

void TsServer::Flush(Client& c) {
  while (c.fd >= 0 && c.sent < c.pending.size()) {
    ssize_t n = send(c.fd, c.pending.data() + c.sent, c.pending.size() - c.sent,
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      Close(c);
      return;
    }
    c.sent += static_cast<size_t>(n);
  }
  if (c.sent == c.pending.size()) {
    c.pending.clear();
    c.sent = 0;
  }
}

void TsServer::Broadcast(const uint8_t* data, size_t len) {
  if (len == 0) return;
  for (Client& c : clients_) {
    if (c.fd < 0 || !c.streaming) continue;
    if (c.sent == c.pending.size()) {
      // Nothing waiting: straight to the socket, queue only the rest.
      c.pending.clear();
      c.sent = 0;
      ssize_t n = send(c.fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        Close(c);
        continue;
      }
      size_t done = n > 0 ? static_cast<size_t>(n) : 0;
      if (done < len) Queue(c, data + done, len - done);
    } else {
      Queue(c, data, len);
      Flush(c);
    }
  }
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.fd < 0; }),
                 clients_.end());
}

void TsServer::Service(int timeout_ms, const std::function<std::vector<uint8_t>()>& intro,
                       int extra_fd) {
  intro_ = intro;
  std::vector<pollfd> fds;
  fds.push_back({listen_fd_, POLLIN, 0});
  if (extra_fd >= 0) fds.push_back({extra_fd, POLLIN, 0});
  const size_t first_client = fds.size();
  for (const Client& c : clients_) {
    short ev = POLLIN;
    if (c.sent < c.pending.size()) ev |= POLLOUT;
    fds.push_back({c.fd, ev, 0});
  }
  int r = poll(fds.data(), fds.size(), timeout_ms);
  if (r <= 0) return;
  const size_t known = clients_.size();
  for (size_t i = 0; i < known; ++i) {
    short re = fds[first_client + i].revents;
    Client& c = clients_[i];
    if (re & (POLLIN | POLLHUP | POLLERR)) ReadRequest(c);
    if (c.fd >= 0 && (re & POLLOUT)) Flush(c);
  }
  if (fds[0].revents & POLLIN) Accept();
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.fd < 0; }),
                 clients_.end());
}

}  // namespace relay
