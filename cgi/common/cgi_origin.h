// cgi_origin: whether a state-changing request came from our own page.
//
// The web programs sit behind the server's login, and a browser sends the
// login with every request to the server, those a page of another site
// makes it send included.  A change of state is therefore accepted only as
// a POST whose Origin header names the host and port of its Host header:
// browsers send Origin with every POST, and a page elsewhere cannot forge it.
#pragma once

#include <string>

// Whether the Origin header's text names the scheme-less host and port of
// the Host header's (a missing port is the scheme's default).  "null" and
// anything that is not an http(s) origin do not.
bool CgiSameOrigin(const std::string& origin, const std::string& host, bool https);

enum class CgiChangeVerdict { kAllowed, kNotPost, kForeignOrigin };

// The verdict for the request of the CGI environment (REQUEST_METHOD,
// HTTP_ORIGIN, HTTP_HOST, HTTPS / REQUEST_SCHEME); a refusal is logged
// under `unit` with the action's name.
CgiChangeVerdict CgiCheckStateChange(const char* unit, const std::string& action);

// Whether a reading request that holds something on the server (a live
// stream kept running for its viewer) was made by a page of another site:
// its Origin names another origin, or the browser's fetch metadata
// (Sec-Fetch-Site) says it came from another site.  A request with neither
// (a media player, a script of the owner's) is not; browsers add the
// metadata to every request, those a page cannot script included.  A
// refusal is logged under `unit`.
bool CgiForeignRead(const char* unit);
