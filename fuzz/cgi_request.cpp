// cgi_request: one web API request as the web server hands it over - the
// method, the content type and length, the Host and Origin headers, the
// query string and the body on standard input - read by WebMan and run by
// the three handlers for a logged-in administrator.  Whatever arrives, the
// response is the content type, a blank line and one JSON object with a
// boolean "success".
//
// Input: byte 0 picks the method, byte 1 the content type, byte 2 how the
// declared length relates to the body, byte 3 the origin of the request
// (our own page over http or https, no Origin, another site, another port,
// no Host); then the query string, a zero byte and the body.  Saves and the
// other state-changing actions are refused unless the origin is our own, so
// without byte 3 the fuzzer would never get past that refusal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "cgi/dtv/dtv_api.h"
#include "cgi/tvstatus/dtvstatus.h"
#include "cgi/videofolder/action_video_folder.h"
#include "fuzz/support.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace {

// A port where nothing listens (bound, never listening), so the request
// library's calls to the daemon fail at once instead of waiting.
void PointAtDeadDaemon() {
  static int fd = -1;
  if (fd >= 0) return;
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    abort();
  setenv("ORVODTV_HTTP_PORT", std::to_string(ntohs(addr.sin_port)).c_str(), 1);
}

// The headers of a request from each kind of origin, as the web server
// hands them over (HTTP_HOST, HTTP_ORIGIN, HTTPS).
struct OriginCase {
  const char* host;
  const char* origin;  // null: no Origin header
  const char* https;   // null: not set
};
const OriginCase kOrigins[] = {
    {"nas.local:5000", "http://nas.local:5000", nullptr},   // our own page
    {"nas.local", "https://nas.local", "on"},               // our own page over https
    {"nas.local:5000", nullptr, nullptr},                   // no Origin
    {"nas.local:5000", "http://elsewhere.example", nullptr}, // another site
    {"nas.local:5000", "http://nas.local:5001", nullptr},   // another port
    {nullptr, "http://nas.local:5000", nullptr},            // no Host
};

void SetOrUnset(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

void CheckResponse(const std::string& out) {
  const size_t blank = out.find("\r\n\r\n");
  FZ_CHECK(out.compare(0, 14, "Content-Type: ") == 0, "response starts with its content type");
  FZ_CHECK(blank != std::string::npos, "header ends with a blank line");
  Json::Value body;
  FZ_CHECK(jsonx::Parse(out.substr(blank + 4), body), "body is JSON");
  FZ_CHECK(body.isObject() && jsonx::Get(body, "success").isBool(), "body has a boolean success");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = fz::Root();
  const std::string privileges = "{\"ORVO.ZEP.Vidara.AppInstance\":[\"root\"]}";
  fz::WriteFile(root + "/etc/orvo/privileges.json", privileges.data(), privileges.size());
  PointAtDeadDaemon();
  setenv("REMOTE_USER", "root", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const char* const kMethods[] = {"GET", "POST", "post", "PUT", ""};
  static const char* const kTypes[] = {"application/x-www-form-urlencoded",
                                       "application/x-www-form-urlencoded; charset=UTF-8",
                                       "multipart/form-data; boundary=x", "", "text/plain"};
  const std::string rest(reinterpret_cast<const char*>(data + 4), size - 4);
  const size_t zero = rest.find('\0');
  const std::string query = rest.substr(0, zero);
  const std::string body = zero == std::string::npos ? "" : rest.substr(zero + 1);
  long length = static_cast<long>(body.size());
  switch (data[2] % 4) {
    case 1: length += 1; break;             // ends early
    case 2: length = length / 2; break;     // bytes past the length
    case 3: length = -1; break;             // none declared
  }

  setenv("REQUEST_METHOD", kMethods[data[0] % 5], 1);
  setenv("CONTENT_TYPE", kTypes[data[1] % 5], 1);
  setenv("QUERY_STRING", query.c_str(), 1);
  const OriginCase& from = kOrigins[data[3] % (sizeof kOrigins / sizeof kOrigins[0])];
  SetOrUnset("HTTP_HOST", from.host);
  SetOrUnset("HTTP_ORIGIN", from.origin);
  SetOrUnset("HTTPS", from.https);
  if (length >= 0)
    setenv("CONTENT_LENGTH", std::to_string(length).c_str(), 1);
  else
    unsetenv("CONTENT_LENGTH");

  {
    std::istringstream in(body);
    std::ostringstream out;
    VideoFolderHandler handler(in, out);
    handler.Run();
    CheckResponse(out.str());
  }
  {
    std::istringstream in(body);
    std::ostringstream out;
    DTVStatusAPI handler(in, out);
    handler.Run();
    CheckResponse(out.str());
  }
  {
    std::istringstream in(body);
    std::ostringstream out;
    DTVAPI handler(in, out);
    handler.Run();
    CheckResponse(out.str());
  }
  return 0;
}
