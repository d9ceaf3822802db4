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
