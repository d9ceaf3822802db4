// http: request callbacks, the POST collector and the server's start and stop.
//
// The per-request ApiRequest lives in libmicrohttpd's request slot from the
// first callback until requestCompleted, whatever ends the request (reply
// sent, client gone, a callback answering MHD_NO).
#include "daemon/api/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <cstring>
#include <new>

#include "daemon/core/memory.h"

namespace orvodtv {

const char FALLBACK_REPLY[] = "{\"errno\":-1,\"success\":false}";

struct HttpServer {
  struct MHD_Daemon* mhd = nullptr;
  ApiDispatcher dispatch = nullptr;
};

namespace {

struct KnownKey {
  const char* key;
  PostValue ApiRequest::*field;
};

// Matched exactly and case-sensitively, first match wins.
const KnownKey kKnownKeys[] = {
    {"action", &ApiRequest::action},
    {"service_id", &ApiRequest::service_id},
    {"date", &ApiRequest::date},
    {"start_time", &ApiRequest::start_time},
    {"channel_id", &ApiRequest::channel_id},
    {"enforce", &ApiRequest::enforce},
    {"type", &ApiRequest::type},
    {"uid", &ApiRequest::uid},
    {"isweekly", &ApiRequest::isweekly},
    {"weekdaystatus", &ApiRequest::weekdaystatus},
    {"end_date", &ApiRequest::end_date},
    {"protocol", &ApiRequest::protocol},
    {"text", &ApiRequest::text},  // guide_search's words
};

// Descriptors kept for everything but HTTP connections: the log, the command
// socket and its exchanges, child start-ups, data files.
constexpr rlim_t kSpareDescriptors = 256;
// No need to go beyond this: every descriptor is a connection's memory.
constexpr rlim_t kWantedDescriptors = 65536;

// Raises the soft descriptor limit towards the hard one, so that thousands of
// held connections fit; returns how many connections the server may keep.
unsigned http_RaiseDescriptorLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1000;
  rlim_t want = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > kWantedDescriptors
                    ? kWantedDescriptors
                    : rl.rlim_max;
  if (rl.rlim_cur < want) {
    rl.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) getrlimit(RLIMIT_NOFILE, &rl);
  }
  rlim_t cur = rl.rlim_cur == RLIM_INFINITY ? kWantedDescriptors : rl.rlim_cur;
  return cur > 2 * kSpareDescriptors ? static_cast<unsigned>(cur - kSpareDescriptors)
                                     : static_cast<unsigned>(cur / 2);
}

}  // namespace

ApiRequest::~ApiRequest() {
  // Destroying the parser may hand over a last buffered value, so it goes
  // while the fields still exist.
  if (post_processor) MHD_destroy_post_processor(post_processor);
}

PostValue copyPostValue(const char* data, size_t size) {
  if (size == 0 || size > POST_VALUE_MAX || !data) return nullptr;
  // Every reader takes a value as a C string: one that starts with a NUL
  // ("%00", or what libmicrohttpd's form parser makes of a "%" cut short
  // before an "&") would be there and empty at once.
  size = strnlen(data, size);
  if (size == 0) return nullptr;
  PostValue copy(new (std::nothrow) char[size + 1]);
  if (!copy) return nullptr;
  memcpy(copy.get(), data, size);
  copy[size] = '\0';
  return copy;
}

enum MHD_Result collectPostValue(void* request, enum MHD_ValueKind, const char* key,
                                 const char*, const char*, const char*, const char* data,
                                 uint64_t off, size_t size) {
  auto* req = static_cast<ApiRequest*>(request);
  PostValue ApiRequest::*field = nullptr;
  for (const auto& k : kKnownKeys) {
    if (key && strcmp(key, k.key) == 0) {
      field = k.field;
      break;
    }
  }
  if (!field) return MHD_NO;

  if (off == 0 || req->pending_field != field) {
    req->pending.clear();
    req->pending_field = field;
  }
  size_t kept = req->pending.size();
  size_t room = kept > POST_VALUE_MAX ? 0 : POST_VALUE_MAX + 1 - kept;
  if (data && size > 0) req->pending.append(data, size < room ? size : room);
  req->*field = copyPostValue(req->pending.data(), req->pending.size());
  return MHD_YES;
}

enum MHD_Result sendReply(struct MHD_Connection* connection, const char* text) {
  struct MHD_Response* response = MHD_create_response_from_buffer(
      strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
  if (!response) return MHD_NO;
  enum MHD_Result ret = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return ret;
}

enum MHD_Result sendReply(struct MHD_Connection* connection, const std::string& text) {
  struct MHD_Response* response = MHD_create_response_from_buffer(
      text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_PERSISTENT);
  if (!response) return MHD_NO;
  enum MHD_Result ret = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return ret;
}

enum MHD_Result handleRequest(void* server, struct MHD_Connection* connection, const char*,
                              const char* method, const char*, const char* upload_data,
                              size_t* upload_data_size, void** slot) {
  auto* req = static_cast<ApiRequest*>(*slot);
  if (!req) {
    req = new (std::nothrow) ApiRequest;
    if (!req) return MHD_NO;
    if (strcmp(method, MHD_HTTP_METHOD_POST) == 0) {
      // Refused unless the body declares URL-encoded or multipart form data.
      req->post_processor =
          MHD_create_post_processor(connection, POST_BUFFER_SIZE, collectPostValue, req);
      if (!req->post_processor) {
        delete req;
        return MHD_NO;
      }
      req->is_post = true;
    }
    *slot = req;
    return MHD_YES;
  }

  if (strcmp(method, MHD_HTTP_METHOD_GET) == 0) return MHD_NO;
  if (strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
    // The body of another method is read and thrown away first: the library
    // takes a reply only once the request has been received.
    if (*upload_data_size != 0) {
      *upload_data_size = 0;
      return MHD_YES;
    }
    return sendReply(connection, FALLBACK_REPLY);
  }

  if (*upload_data_size != 0) {
    MHD_post_process(req->post_processor, upload_data, *upload_data_size);
    *upload_data_size = 0;
    return MHD_YES;
  }

  try {
    req->reply.reset(new std::string(static_cast<HttpServer*>(server)->dispatch(*req)));
  } catch (...) {
    return MHD_NO;  // no memory for the reply: the connection is dropped
  }
  return sendReply(connection, *req->reply);
}

// A reply this large (a day of a dense guide, a long schedule list) leaves
// megabytes of freed document and text spread through the heap, which the
// allocator would keep for good: the idle daemon hands them back.
constexpr size_t kBigReply = 64 * 1024;

void requestCompleted(void*, struct MHD_Connection*, void** slot,
                      enum MHD_RequestTerminationCode) {
  auto* req = static_cast<ApiRequest*>(*slot);
  const bool big = req && req->reply && req->reply->size() >= kBigReply;
  delete req;
  *slot = nullptr;
  if (big) MemoryGiveBack();
}

// Both servers answer through the same callbacks and drop a silent
// connection alike; they differ only in how connections reach them.  `addr`
// null means no listening socket: the caller hands connections in.
static HttpServer* buildServer(ApiDispatcher dispatcher, unsigned flags, const struct sockaddr_in* addr,
                               unsigned connection_limit) {
  auto* server = new (std::nothrow) HttpServer;
  if (!server) return nullptr;
  server->dispatch = dispatcher;
  struct MHD_OptionItem options[5] = {
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(requestCompleted), server},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(HTTP_IDLE_TIMEOUT), nullptr},
      {MHD_OPTION_END, 0, nullptr},
      {MHD_OPTION_END, 0, nullptr},
      {MHD_OPTION_END, 0, nullptr},
  };
  if (addr) {
    options[2] = {MHD_OPTION_SOCK_ADDR, 0, const_cast<struct sockaddr_in*>(addr)};
    options[3] = {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(connection_limit), nullptr};
  }
  const uint16_t port = addr ? ntohs(addr->sin_port) : 0;
  server->mhd = MHD_start_daemon(flags, port, nullptr, nullptr, handleRequest, server,
                                 MHD_OPTION_ARRAY, options, MHD_OPTION_END);
  if (!server->mhd) {
    delete server;
    return nullptr;
  }
  return server;
}

HttpServer* HttpServerStart(int port, ApiDispatcher dispatcher) {
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Held connections must not lock the API out: epoll has no descriptor
  // ceiling, the limit leaves descriptors for the rest of the daemon, and a
  // connection that stays silent is closed.
  return buildServer(dispatcher, HTTP_SERVER_FLAGS, &addr, http_RaiseDescriptorLimit());
}

// select, not epoll, so that a run sees every descriptor that is ready,
// whether it changed or not.
HttpServer* HttpServerStartDriven(ApiDispatcher dispatcher) {
  return buildServer(dispatcher, MHD_USE_NO_LISTEN_SOCKET, nullptr, 0);
}

struct MHD_Daemon* HttpServerDaemon(HttpServer* server) { return server->mhd; }

void HttpServerStop(HttpServer* server) {
  if (!server) return;
  if (server->mhd) MHD_stop_daemon(server->mhd);
  delete server;
}

}  // namespace orvodtv
