// cgi_origin: the same-origin rule of the state-changing requests.
#include "cgi/common/cgi_origin.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>

#include "cgi/common/cgi_basic_handler.h"

namespace {

std::string origin_Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "host[:port]" into a lower-case host and a port (default when absent).
// Bracketed IPv6 hosts keep their brackets.
bool origin_HostPort(const std::string& text, int default_port, std::string* host, int* port) {
  if (text.empty()) return false;
  size_t colon = text.rfind(':');
  if (colon != std::string::npos && text.find(']', colon) == std::string::npos &&
      (text[0] != '[' || (colon > 0 && text[colon - 1] == ']'))) {
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return false;
    for (char c : digits)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    long p = std::strtol(digits.c_str(), nullptr, 10);
    if (p < 1 || p > 65535) return false;
    *host = text.substr(0, colon);
    *port = static_cast<int>(p);
  } else {
    *host = text;
    *port = default_port;
  }
  if (host->empty()) return false;
  for (char& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : *host)
    if (c == '/' || c == '@' || c == '?' || c == '#' || std::isspace(static_cast<unsigned char>(c)))
      return false;
  return true;
}

}  // namespace

bool CgiSameOrigin(const std::string& origin, const std::string& host, bool https) {
  size_t sep = origin.find("://");
  if (sep == std::string::npos) return false;  // also "null" from sandboxed or file pages
  std::string scheme = origin.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int origin_default;
  if (scheme == "http")
    origin_default = 80;
  else if (scheme == "https")
    origin_default = 443;
  else
    return false;
  // The page and the programs are served by the same server: a page loaded
  // over the other scheme is another origin.
  if ((scheme == "https") != https) return false;
  std::string oh, hh;
  int op = 0, hp = 0;
  if (!origin_HostPort(origin.substr(sep + 3), origin_default, &oh, &op)) return false;
  if (!origin_HostPort(host, https ? 443 : 80, &hh, &hp)) return false;
  return oh == hh && op == hp;
}

bool CgiForeignRead(const char* unit) {
  const std::string origin = origin_Env("HTTP_ORIGIN");
  const std::string site = origin_Env("HTTP_SEC_FETCH_SITE");
  bool https = strcasecmp(origin_Env("HTTPS").c_str(), "on") == 0 ||
               strcasecmp(origin_Env("REQUEST_SCHEME").c_str(), "https") == 0;
  // "same-site" is another port or name of the same site: another origin.
  const bool foreign = (!origin.empty() && !CgiSameOrigin(origin, origin_Env("HTTP_HOST"), https)) ||
                       strcasecmp(site.c_str(), "cross-site") == 0 ||
                       strcasecmp(site.c_str(), "same-site") == 0;
  if (foreign)
    CgiLog(unit, __LINE__, "Refused a read from origin [%s] site [%s] for host [%s]", origin.c_str(),
           site.c_str(), origin_Env("HTTP_HOST").c_str());
  return foreign;
}

CgiChangeVerdict CgiCheckStateChange(const char* unit, const std::string& action) {
  if (strcasecmp(origin_Env("REQUEST_METHOD").c_str(), "POST") != 0)
    return CgiChangeVerdict::kNotPost;
  bool https = strcasecmp(origin_Env("HTTPS").c_str(), "on") == 0 ||
               strcasecmp(origin_Env("REQUEST_SCHEME").c_str(), "https") == 0;
  if (!CgiSameOrigin(origin_Env("HTTP_ORIGIN"), origin_Env("HTTP_HOST"), https)) {
    CgiLog(unit, __LINE__, "Refused %s from origin [%s] for host [%s]", action.c_str(),
           origin_Env("HTTP_ORIGIN").c_str(), origin_Env("HTTP_HOST").c_str());
    return CgiChangeVerdict::kForeignOrigin;
  }
  return CgiChangeVerdict::kAllowed;
}
