// http: the daemon's HTTP front door on 127.0.0.1 (libmicrohttpd, one
// internal epoll thread).
//
// Each POST request becomes one ApiRequest: its form-encoded body is parsed
// into the twelve known parameters, then the request is handed to the
// dispatcher (dispatchAction in the daemon) and its text is sent with status
// 200.  GET requests are dropped without a reply; any other method gets
// FALLBACK_REPLY.  Every callback runs on the one HTTP thread, so requests
// are served strictly one after another.
#pragma once

#include <microhttpd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orvodtv {

// An owned, NUL-terminated parameter value; null when the parameter is
// missing (never sent, sent empty, or longer than the limit).
using PostValue = std::unique_ptr<char[]>;

// Longest parameter value that is kept (bytes); the form parser's buffer
// has the same size.
enum { POST_VALUE_MAX = 512, POST_BUFFER_SIZE = 512 };

// The server's threading and polling mode: one internal thread on epoll, so
// that the number of open connections (idle, slow or many) neither hits the
// 1,024-descriptor ceiling of select nor slows the answer to the next
// request.  Shared with the bench's bare reference server.
#define HTTP_SERVER_FLAGS (MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL)

// Seconds a connection may stay silent before it is closed.
enum { HTTP_IDLE_TIMEOUT = 15 };

// The fixed reply to a request whose method is neither GET nor POST.
extern const char FALLBACK_REPLY[];

struct ApiRequest {
  ApiRequest() = default;
  ApiRequest(const ApiRequest&) = delete;
  ApiRequest& operator=(const ApiRequest&) = delete;
  ~ApiRequest();

  bool is_post = false;
  std::unique_ptr<std::string> reply;  // set once the body was dispatched
  PostValue action;
  PostValue service_id;
  PostValue date;
  PostValue start_time;
  PostValue channel_id;
  PostValue enforce;
  PostValue type;
  PostValue uid;
  PostValue isweekly;
  PostValue weekdaystatus;
  PostValue end_date;
  PostValue protocol;
  PostValue text;
  struct MHD_PostProcessor* post_processor = nullptr;  // POST only

  // A value the parser hands over in pieces is joined here; at most one
  // byte past the limit is kept, enough to know it is too long.
  PostValue ApiRequest::*pending_field = nullptr;
  std::string pending;
};

// Turns a collected request into the reply text.  Must not throw.
using ApiDispatcher = std::string (*)(const ApiRequest& request);

// An owned copy of `size` bytes, up to the first NUL among them, with a
// terminating NUL; null when `size` is above POST_VALUE_MAX or the copy
// would be empty.
PostValue copyPostValue(const char* data, size_t size);

// The form parser's per-value callback: stores values of the twelve known
// keys (the last occurrence of a key wins) and answers MHD_NO for any other
// key, which ends the parsing of that body.
enum MHD_Result collectPostValue(void* request, enum MHD_ValueKind kind, const char* key,
                                 const char* filename, const char* content_type,
                                 const char* transfer_encoding, const char* data, uint64_t off,
                                 size_t size);

// Queues `text` as the whole body with status 200.  The text must stay
// valid until the request completes (it is sent from the buffer itself).
enum MHD_Result sendReply(struct MHD_Connection* connection, const std::string& text);
enum MHD_Result sendReply(struct MHD_Connection* connection, const char* text);

// libmicrohttpd's per-request callback; `server` is the HttpServer.
enum MHD_Result handleRequest(void* server, struct MHD_Connection* connection, const char* url,
                              const char* method, const char* version, const char* upload_data,
                              size_t* upload_data_size, void** slot);

// libmicrohttpd's completion notification: frees the ApiRequest.
void requestCompleted(void* server, struct MHD_Connection* connection, void** slot,
                      enum MHD_RequestTerminationCode reason);

struct HttpServer;

// Starts the server on 127.0.0.1:`port` with its own thread.  Null when it
// cannot start (port taken, no memory, ...).  Call with SIGTERM and SIGCHLD
// blocked so that the server's thread never takes them.
HttpServer* HttpServerStart(int port, ApiDispatcher dispatcher);

// The server without a listening socket or a thread of its own, for the
// fuzz target: it hands each connection over itself (MHD_add_connection on
// HttpServerDaemon) and drives it with MHD_run from its one thread.
HttpServer* HttpServerStartDriven(ApiDispatcher dispatcher);
struct MHD_Daemon* HttpServerDaemon(HttpServer* server);

// Stops the server (waits for the request in progress) and frees it.
void HttpServerStop(HttpServer* server);

}  // namespace orvodtv
