// webman: the web platform's CGI library as the web API programs use it.
//
// A request is a standard CGI request: the web server's environment
// (REQUEST_METHOD, QUERY_STRING, CONTENT_TYPE, CONTENT_LENGTH) and, for a
// POST, the body on standard input.  GET and url-encoded POST are read; the
// query string's parameters count for a POST too, the body's win.  A request
// belongs to a logged-in session when the web server authenticated it and set
// REMOTE_USER.  The response is written to standard output: one Content-Type
// header, a blank line, the JSON body.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <iosfwd>
#include <map>
#include <string>

class WebMan {
 public:
  // `flag` is the platform's "raw" switch; this system always passes false.
  explicit WebMan(bool flag);
  // The same over other streams than standard input and output (tests).
  WebMan(bool flag, std::istream& in, std::ostream& out);

  // True when the web server has authenticated the request (REMOTE_USER set
  // and not empty).  `arg`, `level` and `position` are accepted as the
  // callers pass them (null, 3, 1) and do not change the answer.
  bool IsAuthorized(const char* arg, int level, int position) const;

  // Reads the request's parameters.  A POST body is read up to CONTENT_LENGTH
  // bytes (bytes past it are ignored); a body that ends early or exceeds the
  // size limit is refused whole, so no action ever runs on half a request.
  // False when the parameters could not be read (then none are set).
  bool LoadIn();

  // The parameter's text, or `def` when the request lacks it.
  std::string In(const std::string& name, const std::string& def) const;

  // The session's user name ("" without a session).
  std::string GetLoginUserName() const;

  // Whether the session's user is an administrator: root, or a member of the
  // group "administrators" (listed or as primary group).
  bool IsAdmin() const;

  // Writes the header block: the content type and the blank line.
  void WriteHeader(const std::string& content_type);
  // Writes the value's compact JSON text and a line feed.
  void WriteBody(const Json::Value& body);
  // Writes ready JSON text and a line feed.
  void WriteBodyText(const std::string& text);

  // Largest POST body read; larger requests are refused.
  static const size_t kMaxBody = 16u << 20;

 private:
  std::istream& in_;
  std::ostream& out_;
  std::map<std::string, std::string> params_;
};

namespace WebUtils {
// Reads and parses a JSON file into `value`; false (value null) when it is
// missing, unreadable or not JSON.
bool LoadJsonFile(Json::Value& value, const std::string& path);
// Writes the value's JSON text through a temporary file and a rename, so a
// reader sees the old or the new file, never half of one.  An existing file
// keeps its permission bits and a new one gets `mode`; with `force_mode` the
// file gets `mode` in every case (files holding secrets).
bool SaveJsonFile(const Json::Value& value, const std::string& path, mode_t mode = 0644,
                  bool force_mode = false);
}  // namespace WebUtils

// Privilege query over etc/orvo/privileges.json under the root prefix:
//   { "<privilege name>": ["alice", "@group", ...] }
// Non-zero when the user is listed by name or through a "@group" entry.
int OLIBUserPrivilegeHas(const char* user, const char* privilege);

// Decodes one application/x-www-form-urlencoded component ("+" is a blank,
// "%XX" a byte; a malformed escape stays as it is).
std::string WebUrlDecode(const std::string& text);
