// ts_server: one live transport stream served over HTTP to any number of
// readers, from a single thread.
//
// The tuner serves its channel to every consumer at once (the plain stream's
// player, a recording, the live playlist's transcoder), and the plain
// stream's relay to every viewer.  The stream is held once for all readers,
// in blocks kept only as long as the slowest reader still needs them; each
// reader has its place in it, so a hundred viewers cost one copy of the
// data and one write each per Broadcast().  A reader that stops taking data
// only falls behind and is dropped once it lags more than the backlog
// limit, so it never holds up the others or the tuner, and what is held
// never exceeds that limit.  Nothing here blocks: Service() waits at most
// its time-out for the sockets, Broadcast() only holds and sends what the
// sockets take at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace relay {

class TsServer {
 public:
  TsServer() = default;
  ~TsServer();
  TsServer(const TsServer&) = delete;
  TsServer& operator=(const TsServer&) = delete;

  // Listens on `address` (dotted IPv4; "" for every address) at `port`.
  // False with a message when the port cannot be had.
  bool Listen(const std::string& address, int port, std::string* err);
  int ListenFd() const { return listen_fd_; }

  // A reader whose request asks for this login (HTTP Basic) only; empty
  // user: no login.
  void RequireLogin(const std::string& user, const std::string& password);

  // Waits at most `timeout_ms` for the sockets and handles what came: new
  // connections, requests (a GET is answered with the stream's header and
  // then `intro()`, the bytes a new reader needs first), readers that
  // closed, queued data that can go out now.  Also returns early when
  // `extra_fd` (>= 0) becomes readable.
  void Service(int timeout_ms, const std::function<std::vector<uint8_t>()>& intro,
               int extra_fd = -1);

  // Passes `data` on to every reader past its request.
  void Broadcast(const uint8_t* data, size_t len);

  // Readers receiving the stream.
  size_t Readers() const;
  // Whether a reader started since the last Broadcast(): it has had only
  // its first bytes, and a caller that holds data back should let it go.
  bool NewReaders() const { return new_readers_; }
  // Bytes of the stream held for readers that have not taken them.
  size_t Held() const;
  // Readers dropped because they fell too far behind.
  unsigned long Dropped() const { return dropped_; }

  // How many bytes a reader may have waiting before it is dropped.
  void SetBacklogLimit(size_t bytes) { backlog_limit_ = bytes; }

 private:
  struct Client {
    int fd = -1;
    bool streaming = false;
    std::string request;
    std::vector<uint8_t> own;  // its header and first bytes, before the stream
    size_t own_sent = 0;
    uint64_t pos = 0;  // its place in the stream
  };
  // A stretch of the stream, from `start` (bytes since the first Broadcast).
  struct Block {
    uint64_t start = 0;
    std::vector<uint8_t> bytes;
  };
  void Accept();
  void ReadRequest(Client& c);
  void Flush(Client& c);
  bool Waiting(const Client& c) const { return c.own_sent < c.own.size() || c.pos < end_; }
  void Close(Client& c);
  void Settle();

  int listen_fd_ = -1;
  std::vector<Client> clients_;
  std::deque<Block> blocks_;  // the stream from the slowest reader's place on
  std::vector<Block> spare_;  // blocks to be filled again, not given back
  uint64_t end_ = 0;          // stream bytes broadcast so far
  bool new_readers_ = false;
  std::string auth_;  // "Basic <base64>" expected, or ""
  size_t backlog_limit_ = 8u << 20;
  unsigned long dropped_ = 0;
  std::function<std::vector<uint8_t>()> intro_;
};

// "user:password" in Base64, as HTTP Basic carries it.
std::string Base64(const std::string& in);

}  // namespace relay
