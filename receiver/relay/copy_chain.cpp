// copy_chain: the copy-only player chains.  See copy_chain.h.
#include "receiver/relay/copy_chain.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "receiver/relay/service_filter.h"
#include "receiver/relay/ts_server.h"

namespace relay {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kHeaderWaitMs = 5000;
// The tuner sends a little every few milliseconds.  Passed on at once,
// every bit costs a write per viewer, and a hundred viewers cost more than
// the tuner; held this long, a write carries several of them.  A player
// buffers far more than this, and a viewer who joins gets its first bytes
// at once all the same.
constexpr long kHoldMs = 40;
constexpr size_t kHoldBytes = 348 * kTsPacket;  // about 64 KiB

// A port written as decimal digits, 1..65535.
bool PortOf(const std::string& s, int* port) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  *port = std::stoi(s);
  return *port >= 1 && *port <= 65535;
}

// A login name as the daemon writes it into a chain: plain characters, or
// quoted with \" \' \\ escaped.  The rest of the text after it in `*rest`.
bool UserOf(const std::string& s, std::string* user, std::string* rest) {
  user->clear();
  if (!s.empty() && s[0] == '"') {
    size_t i = 1;
    for (; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\') {
        if (++i >= s.size()) return false;
      }
      *user += s[i];
    }
    if (i >= s.size()) return false;
    *rest = s.substr(i + 1);
    return !user->empty();
  }
  size_t i = 0;
  while (i < s.size() && (isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.' || s[i] == '_' ||
                          s[i] == '-' || s[i] == '@'))
    ++i;
  *user = s.substr(0, i);
  *rest = s.substr(i);
  return !user->empty();
}

bool Consume(std::string* s, const std::string& prefix) {
  if (s->compare(0, prefix.size(), prefix) != 0) return false;
  s->erase(0, prefix.size());
  return true;
}

int ConnectSource(const std::string& address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends the request and reads the tuner's answer up to its body; whatever
// of the body came along is left in `body`.
bool OpenStream(int fd, int port, std::string* body, std::string* err) {
  const std::string get = "GET / HTTP/1.0\r\nHost: " + std::to_string(port) + "\r\n\r\n";
  if (send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) {
    *err = std::string("cannot ask the tuner: ") + strerror(errno);
    return false;
  }
  std::string head;
  const auto until = Clock::now() + std::chrono::milliseconds(kHeaderWaitMs);
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    struct pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0 || head.size() > 8192) {
      *err = "the tuner did not answer";
      return false;
    }
    char b[2048];
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) {
      *err = "the tuner closed the connection";
      return false;
    }
    head.append(b, static_cast<size_t>(n));
  }
  if (head.compare(0, 9, "HTTP/1.0 ") != 0 && head.compare(0, 9, "HTTP/1.1 ") != 0) {
    *err = "the tuner's answer is not HTTP";
    return false;
  }
  if (head.compare(9, 3, "200") != 0) {
    *err = "the tuner answered " + head.substr(9, head.find('\r') - 9);
    return false;
  }
  *body = head.substr(end + 4);
  return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n, std::string* err) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *err = std::string("cannot write the file: ") + strerror(w < 0 ? errno : ENOSPC);
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool ParseCopyChain(const std::string& chain, CopyChain* out) {
  std::string s = chain;
  CopyChain c;
  if (!Consume(&s, "#std{access=")) return false;
  if (Consume(&s, "file,mux=ts,dst=\"")) {
    size_t q = s.find('"');
    if (q == std::string::npos || s.substr(q) != "\"}") return false;
    c.kind = CopyChain::Kind::kFile;
    c.path = s.substr(0, q);
    if (c.path.empty() || c.path[0] != '/') return false;
  } else if (Consume(&s, "http")) {
    c.kind = CopyChain::Kind::kHttp;
    if (Consume(&s, "{user=")) {
      std::string rest;
      if (!UserOf(s, &c.user, &rest)) return false;
      s = rest;
      if (!Consume(&s, "}")) return false;
    }
    if (!Consume(&s, ",mux=ts,dst=:")) return false;
    if (s.empty() || s.back() != '}' || !PortOf(s.substr(0, s.size() - 1), &c.port)) return false;
  } else {
    return false;
  }
  *out = c;
  return true;
}

CopyEnd RunCopy(const CopyChain& chain, const CopyOptions& opt, const std::function<bool()>& stop,
                std::string* err) {
  int in = ConnectSource(opt.source_address, opt.source_port);
  if (in < 0) {
    *err = "no stream at " + opt.source_address + ":" + std::to_string(opt.source_port);
    return CopyEnd::kNoInput;
  }
  std::string first;
  if (!OpenStream(in, opt.source_port, &first, err)) {
    close(in);
    return CopyEnd::kNoInput;
  }

  TsServer server;
  int file = -1;
  if (chain.kind == CopyChain::Kind::kHttp) {
    server.SetBacklogLimit(opt.backlog_limit);
    if (!chain.user.empty()) server.RequireLogin(chain.user, opt.password);
    if (!server.Listen("", chain.port, err)) {
      close(in);
      return CopyEnd::kOutputFailed;
    }
  } else {
    // The daemon made the file with its owner's rights (and we run as that
    // owner); never written through a link.
    file = open(chain.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file < 0) {
      *err = "cannot open " + chain.path + ": " + strerror(errno);
      close(in);
      return CopyEnd::kOutputFailed;
    }
  }

  // A viewer that joins gets the programme's tables first, so it need not
  // wait for their next turn; the filter keeps them, counters and all.  The
  // held packets go through the filter only when they are passed on, so
  // the tables a viewer gets first are never newer than what follows them.
  ServiceFilter tables(static_cast<uint16_t>(opt.source_port));
  auto intro = [&tables] { return tables.Tables(); };
  std::vector<uint8_t> pending(first.begin(), first.end()), out;
  std::vector<uint8_t> buf(kReadChunk);
  const auto until = opt.deadline_ms >= 0 ? Clock::now() + std::chrono::milliseconds(opt.deadline_ms)
                                          : Clock::time_point::max();
  // Where the whole packets in `pending` begin and end; held since when.
  size_t start = 0, whole = 0;
  Clock::time_point held_since;
  bool passed_any = false;
  auto find_whole = [&] {
    const size_t before = whole;
    while (start < pending.size() && pending[start] != 0x47) ++start;
    whole = (pending.size() - start) / kTsPacket * kTsPacket;
    if (before == 0 && whole > 0) held_since = Clock::now();
  };
  // Passes the whole packets held on.  Whole packets only: a viewer that
  // joins must start on a packet.
  auto pass_on = [&]() -> bool {
    if (whole == 0) return true;
    const uint8_t* p = pending.data() + start;
    if (file >= 0) {
      if (!WriteAll(file, p, whole, err)) return false;
    } else {
      out.clear();
      for (size_t i = 0; i < whole; i += kTsPacket) tables.Push(p + i, &out);
      server.Broadcast(out.data(), out.size());
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(start + whole));
    start = whole = 0;
    passed_any = true;
    find_whole();
    return true;
  };
  // Takes what the tuner has sent; false once its stream ended.
  auto take_input = [&]() -> bool {
    while (pending.size() < 2 * kHoldBytes) {
      ssize_t n = recv(in, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        pending.insert(pending.end(), buf.begin(), buf.begin() + n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        find_whole();
        return false;
      }
      if (errno != EINTR) break;
    }
    find_whole();
    return true;
  };
  find_whole();
  CopyEnd end = CopyEnd::kStopped;
  for (;;) {
    if (stop()) {
      end = CopyEnd::kStopped;
      break;
    }
    auto now = Clock::now();
    if (now >= until) {
      end = CopyEnd::kDeadline;
      break;
    }
    // While packets are held, the input is left in its socket until they
    // are due; then what came meanwhile goes out with them in one write.
    const bool holding = whole > 0;
    // The first packets are not held at all: a recording's file should grow
    // the moment its stream comes, not a hold later.
    auto wake = std::min(until, now + std::chrono::milliseconds(100));
    if (holding)
      wake = std::min(wake, passed_any ? held_since + std::chrono::milliseconds(kHoldMs) : now);
    // Rounded up: a wait cut short of the moment would spin until it came.
    const int wait = static_cast<int>(std::max<long>(
        0, std::chrono::ceil<std::chrono::milliseconds>(wake - now).count()));
    if (chain.kind == CopyChain::Kind::kHttp) {
      server.Service(wait, intro, holding ? -1 : in);
    } else if (holding) {
      poll(nullptr, 0, wait);
    } else {
      struct pollfd p = {in, POLLIN, 0};
      poll(&p, 1, wait);
    }
    now = Clock::now();
    const bool due = holding && now >= held_since + std::chrono::milliseconds(kHoldMs);
    if (!holding || due) {
      if (!take_input()) {
        end = CopyEnd::kInputEnded;
        break;
      }
    }
    // Nothing waits when the first bytes are still to come (a recording's
    // file, a viewer who has only had its tables).
    if (whole > 0 && (due || whole >= kHoldBytes || !passed_any ||
                      (chain.kind == CopyChain::Kind::kHttp && server.NewReaders()))) {
      if (!pass_on()) {
        end = CopyEnd::kOutputFailed;
        break;
      }
    }
  }
  // What was held still goes out (a recording's last moments).
  if (end != CopyEnd::kOutputFailed && !pass_on()) end = CopyEnd::kOutputFailed;
  close(in);
  if (file >= 0 && close(file) != 0 && end != CopyEnd::kOutputFailed) {
    *err = std::string("cannot write the file: ") + strerror(errno);
    end = CopyEnd::kOutputFailed;
  }
  return end;
}

}  // namespace relay
