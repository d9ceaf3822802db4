// ts_server: one live transport stream served over HTTP to any number of
// readers, from a single thread.
//
// The tuner serves its channel to every consumer at once (the plain stream's
// player, a recording, the live playlist's transcoder).  Each reader gets its
// own queue; a reader that stops taking data only fills its own queue and is
// dropped once that holds more than the backlog limit, so it never holds up
// the others or the tuner.  Nothing here blocks: Service() waits at most its
// time-out for the sockets, Broadcast() only queues and sends what the
// socket takes at once.
#pragma once

#include <cstddef>
#include <cstdint>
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

  // Queues `data` for every reader past its request.
  void Broadcast(const uint8_t* data, size_t len);

  // Readers receiving the stream.
  size_t Readers() const;
  // Readers dropped because they fell too far behind.
  unsigned long Dropped() const { return dropped_; }

  // How many bytes a reader may have waiting before it is dropped.
  void SetBacklogLimit(size_t bytes) { backlog_limit_ = bytes; }

 private:
  struct Client {
    int fd = -1;
    bool streaming = false;
    std::string request;
    std::vector<uint8_t> pending;
    size_t sent = 0;  // of pending
  };
  void Accept();
  void ReadRequest(Client& c);
  void Flush(Client& c);
  void Queue(Client& c, const uint8_t* data, size_t len);
  void Close(Client& c);

  int listen_fd_ = -1;
  std::vector<Client> clients_;
  std::string auth_;  // "Basic <base64>" expected, or ""
  size_t backlog_limit_ = 8u << 20;
  unsigned long dropped_ = 0;
  std::function<std::vector<uint8_t>()> intro_;
};

// "user:password" in Base64, as HTTP Basic carries it.
std::string Base64(const std::string& in);

}  // namespace relay
