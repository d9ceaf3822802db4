// ts_server: non-blocking HTTP fan-out of a transport stream.  See ts_server.h.
#include "receiver/relay/ts_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace relay {

namespace {

// A request head that passes this size without its blank line closes the connection.
constexpr size_t kMaxRequest = 8192;
// The count includes entries that are closed but not yet erased by Settle. A connection over the
// limit is accepted and then closed at once.
constexpr size_t kMaxClients = 128;
// The stream is held in blocks of this size; a reader's write takes at most
// kMaxIov of them at once.
constexpr size_t kBlock = 64 * 1024;
// One slot may carry the reader's own bytes, so a single sendmsg takes at most 63 blocks of the
// stream.
constexpr size_t kMaxIov = 64;
constexpr size_t kMaxSpare = 4;

const char kStreamHeader[] =
    "HTTP/1.0 200 OK\r\n"
    "Content-Type: video/MP2T\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: close\r\n\r\n";

}  // namespace

// Turns each three input bytes into four characters and pads a last one or two bytes with '='. For
// example, "ab" gives "YWI=" and "a" gives "YQ==".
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
  // A missing second byte stays zero in v, and the third character is emitted only when that byte
  // exists.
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

// On failure the socket is closed and listen_fd_ keeps its old value.
bool TsServer::Listen(const std::string& address, int port, std::string* err) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = std::string("socket: ") + strerror(errno);
    return false;
  }
  int one = 1;
  // Lets a restarted server bind the port while earlier connections still linger in TIME_WAIT.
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
  // The message is built before close, so strerror still reports the errno of the failing bind or
  // listen.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    *err = (address.empty() ? std::string("*") : address) + ":" + std::to_string(port) + ": " +
           strerror(errno);
    close(fd);
    return false;
  }
  listen_fd_ = fd;
  return true;
}

// Stores the exact header value that ReadRequest compares. An empty user turns the check off,
// whatever the password.
void TsServer::RequireLogin(const std::string& user, const std::string& password) {
  auth_ = user.empty() ? "" : "Basic " + Base64(user + ":" + password);
}

size_t TsServer::Readers() const {
  size_t n = 0;
  for (const Client& c : clients_) n += c.fd >= 0 && c.streaming;
  return n;
}

// Marks the entry dead with fd -1. Settle erases it later, so indexes into clients_ stay valid
// until then.
void TsServer::Close(Client& c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
}

// Accepts until accept4 fails, usually because the queue is empty. It reads each new connection at
// once, since its request may already be there.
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
    // The reference to back() is used only before the next push_back can move the vector.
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
    // Reading on drains the socket, so poll does not report the same input again, and a zero-byte
    // read still shows that the reader left.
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
    // Only the method prefix is checked: any path and version get the stream.
    const bool get = head.compare(0, 4, "GET ") == 0;
    const bool only_head = head.compare(0, 5, "HEAD ") == 0;
    std::string reply;
    if (!get && !only_head) {
      reply = "HTTP/1.0 405 Method Not Allowed\r\nConnection: close\r\n\r\n";
    } else if (!auth_.empty()) {
      bool ok = false;
      size_t pos = 0;
      // Looks at every line after the first for an Authorization header, ignoring case. Each match
      // overwrites ok, so the last such header decides.
      while ((pos = head.find('\n', pos)) != std::string::npos) {
        ++pos;
        if (strncasecmp(head.c_str() + pos, "Authorization:", 14) != 0) continue;
        size_t v = head.find_first_not_of(" \t", pos + 14);
        size_t e = head.find_first_of("\r\n", v);
        // When no line end follows, npos as the length takes the rest of the head.
        ok = v != std::string::npos && head.substr(v, e == std::string::npos ? e : e - v) == auth_;
      }
      if (!ok)
        reply = "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"stream\"\r\n"
                "Connection: close\r\n\r\n";
    }
    // Refusals and HEAD replies get one best-effort send and then a close. A short or failed send
    // is not retried.
    if (!reply.empty() || only_head) {
      if (reply.empty()) reply = kStreamHeader;
      send(c.fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      Close(c);
      return;
    }
    c.streaming = true;
    c.own.assign(kStreamHeader, kStreamHeader + sizeof kStreamHeader - 1);
    if (intro_) {
      std::vector<uint8_t> first = intro_();
      c.own.insert(c.own.end(), first.begin(), first.end());
    }
    // A new reader starts at the current end: it never gets stream bytes broadcast before its
    // request.
    c.pos = end_;
    new_readers_ = true;
    Flush(c);
    return;
  }
}

size_t TsServer::Held() const {
  size_t n = 0;
  for (const Block& b : blocks_) n += b.bytes.size();
  return n;
}

// Sends what the socket takes of the reader's own bytes and of the stream
// from its place on, in one call.
void TsServer::Flush(Client& c) {
  // A send that takes everything loops on, to pick up blocks beyond the kMaxIov limit. A short
  // send returns.
  while (c.fd >= 0 && Waiting(c)) {
    struct iovec iov[kMaxIov];
    size_t n = 0, want = 0;
    if (c.own_sent < c.own.size()) {
      iov[n].iov_base = c.own.data() + c.own_sent;
      iov[n].iov_len = c.own.size() - c.own_sent;
      want += iov[n++].iov_len;
    }
    if (c.pos < end_) {
      // Readers are mostly near the end: look for the block from there.
      size_t b = blocks_.size();
      while (b > 0 && blocks_[b - 1].start > c.pos) --b;
      // b counts the blocks with start <= pos. Zero means pos lies before the first held block.
      if (b == 0) {  // its place is no longer held
        Close(c);
        return;
      }
      for (--b; b < blocks_.size() && n < kMaxIov; ++b) {
        const Block& k = blocks_[b];
        // Only the first block is entered at pos's offset; the later ones are sent from their
        // start.
        const size_t from = c.pos > k.start ? static_cast<size_t>(c.pos - k.start) : 0;
        iov[n].iov_base = const_cast<uint8_t*>(k.bytes.data()) + from;
        iov[n].iov_len = k.bytes.size() - from;
        want += iov[n++].iov_len;
      }
    }
    struct msghdr m = {};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    ssize_t sent = sendmsg(c.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) Close(c);
      return;
    }
    // Own bytes come first in the iovec. With 100 own bytes left and 250 sent, own_sent grows by
    // 100 and pos by 150.
    size_t done = static_cast<size_t>(sent);
    const size_t own = std::min(done, c.own.size() - c.own_sent);
    c.own_sent += own;
    c.pos += done - own;
    if (c.own_sent == c.own.size() && !c.own.empty()) {
      c.own.clear();
      c.own.shrink_to_fit();
      c.own_sent = 0;
    }
    if (done < want) return;  // the socket is full
  }
}

// Drops the readers too far behind, forgets the readers gone and gives up
// the blocks every remaining reader has passed.
void TsServer::Settle() {
  // Starting at end_ means that with no streaming reader every block counts as passed.
  uint64_t slowest = end_;
  for (Client& c : clients_) {
    if (c.fd < 0 || !c.streaming) continue;
    // The backlog counts unsent stream bytes and unsent own bytes together. With end_ at 10 MiB,
    // pos at 1 MiB and the default 8 MiB limit, the reader is dropped.
    if (end_ - c.pos + (c.own.size() - c.own_sent) > backlog_limit_) {
      // A reader this far behind is not reading: drop it rather than hold
      // the stream for it without end.
      ++dropped_;
      Close(c);
      continue;
    }
    slowest = std::min(slowest, c.pos);
  }
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.fd < 0; }),
                 clients_.end());
  // A block goes once slowest reaches its end. A 65536-byte block starting at 0 goes when slowest
  // is 65536.
  while (!blocks_.empty() && blocks_.front().start + blocks_.front().bytes.size() <= slowest) {
    if (spare_.size() < kMaxSpare) {
      spare_.push_back(std::move(blocks_.front()));
      // clear keeps the capacity, so a reused block needs no new allocation.
      spare_.back().bytes.clear();
    }
    blocks_.pop_front();
  }
}

void TsServer::Broadcast(const uint8_t* data, size_t len) {
  if (len == 0) return;
  new_readers_ = false;
  // Nothing is stored, but end_ still advances, so positions keep counting bytes since the first
  // Broadcast.
  if (Readers() == 0) {
    // Nobody to hold it for: the stream moves on without it.
    Settle();
    end_ += len;
    return;
  }
  while (len > 0) {
    if (blocks_.empty() || blocks_.back().bytes.size() == kBlock) {
      Block b;
      if (!spare_.empty()) {
        b = std::move(spare_.back());
        spare_.pop_back();
      } else {
        b.bytes.reserve(kBlock);
      }
      // Blocks start at end_, so they stay contiguous in the stream.
      b.start = end_;
      blocks_.push_back(std::move(b));
    }
    std::vector<uint8_t>& bytes = blocks_.back().bytes;
    const size_t take = std::min(len, kBlock - bytes.size());
    bytes.insert(bytes.end(), data, data + take);
    data += take;
    len -= take;
    end_ += take;
  }
  for (Client& c : clients_)
    if (c.fd >= 0 && c.streaming) Flush(c);
  Settle();
}

// intro is stored so that ReadRequest, reached through Accept too, can use it when a GET comes.
void TsServer::Service(int timeout_ms, const std::function<std::vector<uint8_t>()>& intro,
                       int extra_fd) {
  intro_ = intro;
  std::vector<pollfd> fds;
  fds.push_back({listen_fd_, POLLIN, 0});
  if (extra_fd >= 0) fds.push_back({extra_fd, POLLIN, 0});
  const size_t first_client = fds.size();
  for (const Client& c : clients_) {
    short ev = POLLIN;
    // POLLOUT is asked only when bytes are waiting, or poll would wake at once on every writable
    // socket.
    if (c.streaming && Waiting(c)) ev |= POLLOUT;
    fds.push_back({c.fd, ev, 0});
  }
  int r = poll(fds.data(), fds.size(), timeout_ms);
  if (r <= 0) return;
  // Clients match pollfd entries by index, so only entries present when fds was built are visited.
  const size_t known = clients_.size();
  for (size_t i = 0; i < known; ++i) {
    short re = fds[first_client + i].revents;
    Client& c = clients_[i];
    if (re & (POLLIN | POLLHUP | POLLERR)) ReadRequest(c);
    if (c.fd >= 0 && (re & POLLOUT)) Flush(c);
  }
  // Accepting after the loop keeps clients_ from growing and reallocating while references into it
  // are in use.
  if (fds[0].revents & POLLIN) Accept();
  Settle();
}

}  // namespace relay
