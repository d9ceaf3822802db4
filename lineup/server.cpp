// server: HTTP interface and UDP discovery of the lineup server.
#include "lineup/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "lineup/catalog.h"
#include "lineup/xmltv.h"
#include "platform/common/fileio.h"
#include "platform/common/paths.h"

namespace lineup {

struct Server::Impl {
  ServerOptions opt;
  MHD_Daemon* mhd = nullptr;
  std::unique_ptr<Relay> relay;
  int udp = -1;   // IPv4: broadcasts and requests sent to this machine
  int udp6 = -1;  // IPv6: the discovery groups and requests sent to this machine
  std::atomic<bool> stop{false};
  std::thread udp_thread;
  void Discovery();
  void Answer(int fd);
};

namespace {

const char kM3uType[] = "audio/x-mpegurl";
const char kXmlType[] = "application/xml; charset=UTF-8";
const char kJsonType[] = "application/json";
const char kTextType[] = "text/plain; charset=UTF-8";
const char kLoginReason[] =
    "The stream asks for a login, which HDHomeRun clients cannot send: use the M3U playlist "
    "with the login in its address (http://user:password@host:port/playlist.m3u).";

std::vector<Channel> CurrentChannels() {
  std::string channels, facts;
  fileio::ReadFile(paths::ChannelsFile(), channels);
  fileio::ReadFile(paths::VideoInfoFile(), facts);
  return ReadChannels(channels, facts);
}

// The address the client used, so that the URLs handed out work from where
// it stands.  A Host header holding anything but a host name or address and
// a port is not trusted; the local address of the connection is used then.
std::string BaseUrl(MHD_Connection* c) {
  const char* host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Host");
  if (host && *host && strlen(host) < 256 &&
      strspn(host, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") ==
          strlen(host))
    return std::string("http://") + host;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  char addr[INET6_ADDRSTRLEN] = "127.0.0.1";
  int port = 0;
  if (info && getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &a->sin_addr, addr, sizeof addr);
      port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      port = ntohs(a->sin6_port);
      if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
        inet_ntop(AF_INET, a->sin6_addr.s6_addr + 12, addr, sizeof addr);
      } else {
        char v6[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &a->sin6_addr, v6, sizeof v6);
        return std::string("http://[") + v6 + "]:" + std::to_string(port);
      }
    }
  }
  return std::string("http://") + addr + ":" + std::to_string(port);
}

MHD_Result Send(MHD_Connection* c, unsigned status, const std::string& body, const char* type,
                const char* hdhr_error = nullptr) {
  MHD_Response* r =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                      MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, "Content-Type", type);
  MHD_add_response_header(r, "Cache-Control", "no-cache");
  if (hdhr_error) MHD_add_response_header(r, "X-HDHomeRun-Error", hdhr_error);
  if (status == MHD_HTTP_UNAUTHORIZED)
    MHD_add_response_header(r, "WWW-Authenticate", "Basic realm=\"orvodtv\"");
  MHD_Result rc = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return rc;
}

MHD_Result SendText(MHD_Connection* c, unsigned status, const std::string& sentence,
                    const char* hdhr_error = nullptr) {
  return Send(c, status, sentence + "\n", kTextType, hdhr_error);
}

std::string HttpDate(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// --- XMLTV, streamed piece by piece -------------------------------------

struct GuideStream {
  XmltvWriter writer;
  std::string piece;
  size_t pos = 0;
  bool done = false;
};

ssize_t GuideRead(void* cls, uint64_t, char* buf, size_t max) {
  auto* g = static_cast<GuideStream*>(cls);
  while (g->pos >= g->piece.size()) {
    if (g->done) return MHD_CONTENT_READER_END_OF_STREAM;
    g->piece = g->writer.Next();
    g->pos = 0;
    if (g->piece.empty()) {
      g->done = true;
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
  }
  size_t n = std::min(max, g->piece.size() - g->pos);
  memcpy(buf, g->piece.data() + g->pos, n);
  g->pos += n;
  return static_cast<ssize_t>(n);
}

void GuideFree(void* cls) { delete static_cast<GuideStream*>(cls); }

MHD_Result ServeGuide(MHD_Connection* c, bool head) {
  std::vector<Channel> list = CurrentChannels();
  GuideVersion v = VersionOf(paths::ChannelsFile(), list, paths::GuideDir());
  const char* inm = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "If-None-Match");
  const char* ims = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "If-Modified-Since");
  bool fresh = false;
  if (inm) {
    fresh = strstr(inm, v.etag.c_str()) != nullptr || strcmp(inm, "*") == 0;
  } else if (ims && v.last_modified > 0) {
    fresh = HttpDate(v.last_modified) == ims;
    struct tm tm {};
    if (!fresh && strptime(ims, "%a, %d %b %Y %H:%M:%S GMT", &tm)) fresh = timegm(&tm) >= v.last_modified;
  }
  MHD_Response* r;
  if (fresh) {
    r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  } else if (head) {
    r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  } else {
    auto* g = new GuideStream{XmltvWriter(std::move(list), paths::GuideDir()), std::string(), 0, false};
    r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, GuideRead, g, GuideFree);
  }
  if (!r) return MHD_NO;
  MHD_add_response_header(r, "ETag", v.etag.c_str());
  if (v.last_modified > 0) MHD_add_response_header(r, "Last-Modified", HttpDate(v.last_modified).c_str());
  MHD_add_response_header(r, "Cache-Control", "no-cache");
  if (!fresh) MHD_add_response_header(r, "Content-Type", kXmlType);
  MHD_Result rc = MHD_queue_response(c, fresh ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return rc;
}

// --- streams -------------------------------------------------------------

struct ViewerHolder {
  std::shared_ptr<Viewer> viewer;
};

ssize_t StreamRead(void* cls, uint64_t, char* buf, size_t max) {
  bool ended = false;
  size_t n = static_cast<ViewerHolder*>(cls)->viewer->Read(buf, max, &ended);
  if (ended) return MHD_CONTENT_READER_END_WITH_ERROR;
  return static_cast<ssize_t>(n);
}

void StreamFree(void* cls) { delete static_cast<ViewerHolder*>(cls); }

MHD_Result ServeStream(Server::Impl* s, MHD_Connection* c, const Channel* ch, bool hdhr,
                       bool head) {
  if (!ch)
    return SendText(c, MHD_HTTP_NOT_FOUND, "No such channel: see the playlist or lineup.json.");
  if (hdhr && s->relay->LoginSeen()) return SendText(c, MHD_HTTP_SERVICE_UNAVAILABLE, kLoginReason);
  if (head) return Send(c, MHD_HTTP_OK, "", "video/mp2t");
  const char* auth = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Authorization");
  Refusal refusal;
  std::shared_ptr<Viewer> v = s->relay->Join(ch->key(), auth ? auth : "", &refusal);
  if (!v) {
    if (hdhr && refusal.status == MHD_HTTP_UNAUTHORIZED)
      return SendText(c, MHD_HTTP_SERVICE_UNAVAILABLE, kLoginReason);
    return SendText(c, static_cast<unsigned>(refusal.status), refusal.reason,
                    refusal.all_tuners_busy ? "805 All Tuners In Use" : nullptr);
  }
  auto* holder = new ViewerHolder{v};
  MHD_Response* r =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, StreamRead, holder, StreamFree);
  if (!r) {
    delete holder;
    return MHD_NO;
  }
  MHD_add_response_header(r, "Content-Type", "video/mp2t");
  MHD_add_response_header(r, "Cache-Control", "no-cache");
  MHD_Result rc = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return rc;
}

MHD_Result Handle(void* cls, MHD_Connection* c, const char* url, const char* method,
                  const char*, const char*, size_t* upload_size, void** con_cls) {
  auto* s = static_cast<Server::Impl*>(cls);
  if (!*con_cls) {
    // Called again once the request (and any body) has been read.
    *con_cls = c;
    return MHD_YES;
  }
  if (*upload_size) {
    *upload_size = 0;
    return MHD_YES;
  }
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !Allowed(s->opt.settings.networks, info->client_addr))
    return SendText(c, MHD_HTTP_FORBIDDEN,
                    "This address may not use the TV server (see the allowed networks in the "
                    "TV settings).");
  const std::string path = url ? url : "";
  const bool head = strcmp(method, "HEAD") == 0;
  // Plex posts its "scan" to the lineup: there is nothing to scan here.
  if (strcmp(method, "POST") == 0 && path == "/lineup.post") return Send(c, MHD_HTTP_OK, "", kTextType);
  if (!head && strcmp(method, "GET") != 0)
    return SendText(c, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET and HEAD are answered here.");

  const std::string base = BaseUrl(c);
  if (path == "/" || path == "/playlist.m3u" || path == "/playlist.m3u8") {
    if (path == "/")
      return SendText(c, MHD_HTTP_OK,
                      "orvodtv lineup server: " + base + "/playlist.m3u, " + base +
                          "/guide.xml, HDHomeRun at " + base + "/discover.json");
    const char* auth = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Authorization");
    return Send(c, MHD_HTTP_OK, M3u(CurrentChannels(), base, BasicUserinfo(auth)), kM3uType);
  }
  if (path == "/guide.xml" || path == "/xmltv.xml") return ServeGuide(c, head);
  if (path.compare(0, 8, "/stream/") == 0) {
    std::vector<Channel> list = CurrentChannels();
    return ServeStream(s, c, ByKey(list, path.substr(8)), false, head);
  }
  if (path == "/discover.json" || path == "/lineup.json" || path == "/lineup_status.json" ||
      path.compare(0, 7, "/auto/v") == 0 || path.compare(0, 9, "/tuner0/v") == 0) {
    if (s->relay->LoginSeen()) return SendText(c, MHD_HTTP_SERVICE_UNAVAILABLE, kLoginReason);
    if (path == "/discover.json") return Send(c, MHD_HTTP_OK, DiscoverJson(s->opt.device_id, base), kJsonType);
    if (path == "/lineup.json") return Send(c, MHD_HTTP_OK, LineupJson(CurrentChannels(), base), kJsonType);
    if (path == "/lineup_status.json") return Send(c, MHD_HTTP_OK, LineupStatusJson(), kJsonType);
    std::vector<Channel> list = CurrentChannels();
    std::string number = path.substr(path[1] == 'a' ? 7 : 9);
    return ServeStream(s, c, ByNumber(list, number), true, head);
  }
  return SendText(c, MHD_HTTP_NOT_FOUND, "Nothing here: see " + base + "/");
}

}  // namespace

// --- HDHomeRun discovery -------------------------------------------------

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return crc ^ 0xFFFFFFFFu;
}

namespace {

enum : uint8_t {
  kTagDeviceType = 0x01,
  kTagDeviceId = 0x02,
  kTagTunerCount = 0x10,
  kTagLineupUrl = 0x27,
  kTagBaseUrl = 0x2A,
  kTagDeviceAuth = 0x2B,
};
constexpr uint16_t kDiscoverRequest = 0x0002, kDiscoverReply = 0x0003;
constexpr uint32_t kDeviceTypeTuner = 1, kWildcard = 0xFFFFFFFFu;

void PutTag(std::string* out, uint8_t tag, const std::string& value) {
  out->push_back(static_cast<char>(tag));
  if (value.size() < 128) {
    out->push_back(static_cast<char>(value.size()));
  } else {
    out->push_back(static_cast<char>(0x80 | (value.size() & 0x7F)));
    out->push_back(static_cast<char>(value.size() >> 7));
  }
  *out += value;
}

std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

}  // namespace

bool DiscoveryReply(const uint8_t* req, size_t n, uint32_t device_id, const std::string& base,
                    std::string* reply) {
  if (n < 8) return false;
  size_t len = (static_cast<size_t>(req[2]) << 8) | req[3];
  if ((static_cast<uint16_t>(req[0] << 8 | req[1])) != kDiscoverRequest || 4 + len + 4 != n)
    return false;
  uint32_t crc = req[n - 4] | req[n - 3] << 8 | req[n - 2] << 16 | static_cast<uint32_t>(req[n - 1]) << 24;
  if (Crc32(req, n - 4) != crc) return false;
  size_t i = 4, end = 4 + len;
  while (i + 2 <= end) {
    uint8_t tag = req[i++];
    size_t l = req[i++];
    if (l & 0x80) {
      if (i >= end) return false;
      l = (l & 0x7F) | static_cast<size_t>(req[i++]) << 7;
    }
    if (i + l > end) return false;
    if ((tag == kTagDeviceType || tag == kTagDeviceId) && l == 4) {
      uint32_t v = static_cast<uint32_t>(req[i]) << 24 | req[i + 1] << 16 | req[i + 2] << 8 | req[i + 3];
      if (tag == kTagDeviceType && v != kWildcard && v != kDeviceTypeTuner) return false;
      if (tag == kTagDeviceId && v != kWildcard && v != device_id) return false;
    }
    i += l;
  }
  char id[16];
  snprintf(id, sizeof id, "%08X", device_id);
  std::string payload;
  PutTag(&payload, kTagDeviceType, Be32(kDeviceTypeTuner));
  PutTag(&payload, kTagDeviceId, Be32(device_id));
  PutTag(&payload, kTagTunerCount, std::string(1, '\1'));
  PutTag(&payload, kTagDeviceAuth, id);
  PutTag(&payload, kTagBaseUrl, base);
  PutTag(&payload, kTagLineupUrl, base + "/lineup.json");
  std::string pkt;
  pkt.push_back(static_cast<char>(kDiscoverReply >> 8));
  pkt.push_back(static_cast<char>(kDiscoverReply & 0xFF));
  pkt.push_back(static_cast<char>(payload.size() >> 8));
  pkt.push_back(static_cast<char>(payload.size() & 0xFF));
  pkt += payload;
  uint32_t c = Crc32(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size());
  for (int k = 0; k < 4; ++k) pkt.push_back(static_cast<char>(c >> (8 * k)));
  *reply = pkt;
  return true;
}

namespace {

// The address this machine answers `from` with is the one the client can
// reach the HTTP interface at.  A link-local IPv6 address carries its zone
// (RFC 6874), or the URL would not say which link it is on.
std::string LocalHostFor(const sockaddr_storage& from, socklen_t fl) {
  std::string host = from.ss_family == AF_INET6 ? "[::1]" : "127.0.0.1";
  int probe = socket(from.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return host;
  sockaddr_storage l{};
  socklen_t ll = sizeof l;
  if (connect(probe, reinterpret_cast<const sockaddr*>(&from), fl) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&l), &ll) == 0) {
    char a[INET6_ADDRSTRLEN];
    if (l.ss_family == AF_INET) {
      if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&l)->sin_addr, a, sizeof a)) host = a;
    } else if (l.ss_family == AF_INET6) {
      auto* l6 = reinterpret_cast<sockaddr_in6*>(&l);
      if (inet_ntop(AF_INET6, &l6->sin6_addr, a, sizeof a)) {
        host = std::string("[") + a;
        char name[IF_NAMESIZE];
        if (IN6_IS_ADDR_LINKLOCAL(&l6->sin6_addr) && l6->sin6_scope_id &&
            if_indextoname(l6->sin6_scope_id, name))
          host += std::string("%25") + name;
        host += "]";
      }
    }
  }
  close(probe);
  return host;
}

// HDHomeRun's IPv6 discovery groups: link-local and site-local scope.
const char* const kDiscoveryGroups6[] = {"ff02::176", "ff05::176"};

int OpenDiscovery6(int port) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // Every interface that takes multicast joins both groups; one that does
  // not (or has no IPv6) is passed over.
  if (struct if_nameindex* ifs = if_nameindex()) {
    for (struct if_nameindex* i = ifs; i->if_index != 0; ++i)
      for (const char* group : kDiscoveryGroups6) {
        ipv6_mreq m{};
        inet_pton(AF_INET6, group, &m.ipv6mr_multiaddr);
        m.ipv6mr_interface = i->if_index;
        setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
      }
    if_freenameindex(ifs);
  }
  return fd;
}

}  // namespace

void Server::Impl::Answer(int fd) {
  uint8_t buf[1500];
  sockaddr_storage from{};
  socklen_t fl = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  if (n <= 0 || !Allowed(opt.settings.networks, reinterpret_cast<sockaddr*>(&from))) return;
  // A stream that needs a login is not offered to clients that cannot send one.
  if (relay->LoginSeen()) return;
  std::string reply;
  if (DiscoveryReply(buf, static_cast<size_t>(n), opt.device_id,
                     "http://" + LocalHostFor(from, fl) + ":" + std::to_string(opt.settings.port),
                     &reply))
    sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
}

void Server::Impl::Discovery() {
  while (!stop) {
    pollfd p[2] = {{udp, POLLIN, 0}, {udp6, POLLIN, 0}};
    // The timeout only bounds how long a stop waits.
    if (poll(p, 2, 250) <= 0) continue;
    for (const pollfd& q : p)
      if (q.fd >= 0 && (q.revents & POLLIN)) Answer(q.fd);
  }
}

std::unique_ptr<Server> Server::Start(const ServerOptions& options, std::string* error) {
  std::unique_ptr<Server> server(new Server);
  server->impl_.reset(new Impl);
  Impl* s = server->impl_.get();
  s->opt = options;
  s->relay.reset(new Relay(options.linger, options.max_queue));
  // A thread per connection: a stream's reader waits for the relay's data,
  // and a slow client only ever holds its own thread.  Both address
  // families where the machine has IPv6, else IPv4 alone.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION;
  for (int attempt = 0; attempt < 2 && !s->mhd; ++attempt) {
    s->mhd = MHD_start_daemon(flags | (attempt == 0 ? MHD_USE_DUAL_STACK : 0),
                              static_cast<uint16_t>(options.settings.port), nullptr, nullptr,
                              Handle, s, MHD_OPTION_CONNECTION_TIMEOUT, 60u,
                              MHD_OPTION_CONNECTION_LIMIT, 1000u, MHD_OPTION_END);
  }
  if (!s->mhd) {
    if (error) *error = "cannot listen on port " + std::to_string(options.settings.port);
    return nullptr;
  }
  if (options.discovery_port > 0) {
    s->udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s->udp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(options.discovery_port));
    if (s->udp >= 0 && bind(s->udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s->udp);
      s->udp = -1;
      if (error) *error = "HDHomeRun discovery over IPv4 is off: port " + std::to_string(options.discovery_port) + " is taken";
    }
    // Newer HDHomeRun clients also ask over IPv6; a machine without IPv6
    // answers over IPv4 alone.
    s->udp6 = OpenDiscovery6(options.discovery_port);
    if (s->udp >= 0 || s->udp6 >= 0) {
      s->udp_thread = std::thread(&Impl::Discovery, s);
    } else if (error) {
      *error = "HDHomeRun discovery is off: port " + std::to_string(options.discovery_port) + " is taken";
    }
  }
  return server;
}

Server::~Server() {
  impl_->stop = true;
  if (impl_->udp_thread.joinable()) impl_->udp_thread.join();
  if (impl_->udp >= 0) close(impl_->udp);
  if (impl_->udp6 >= 0) close(impl_->udp6);
  // The relay ends its stream (viewers see the end) before the HTTP threads
  // go, and outlives them: their viewers leave it as they are freed.
  impl_->relay->Close();
  MHD_stop_daemon(impl_->mhd);
  impl_->relay.reset();
}

}  // namespace lineup
