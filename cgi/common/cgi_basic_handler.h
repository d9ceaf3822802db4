// cgi_basic_handler: the base of both web API programs.
//
// One handler per process and request: Run authorizes the request (a
// logged-in session whose user holds the media application's privilege),
// loads the parameters, lets the concrete handler's Process fill reply_json,
// adds "success" and writes the reply as the CGI response.  Failures carry an
// "errno" object naming a message of the web client's catalogue
// (section, key, line).
#pragma once

#include <json/json.h>

#include <iosfwd>
#include <string>

#include "platform/web/webman.h"

class cgiBasicHandler {
 public:
  cgiBasicHandler();
  // Over other streams than standard input and output (tests).
  cgiBasicHandler(std::istream& in, std::ostream& out);
  virtual ~cgiBasicHandler();
  cgiBasicHandler(const cgiBasicHandler&) = delete;
  cgiBasicHandler& operator=(const cgiBasicHandler&) = delete;

  // Drives the request once; its result is the request's success.
  bool Run();

  // True for a logged-in session whose user holds the application privilege;
  // otherwise sets ("error_noprivilege", "login", 36) and answers false.
  bool Authorize(const char* arg = nullptr);

  static void SetSuccess(Json::Value& reply, bool ok);
  static void SetError(Json::Value& reply, const char* section, const char* key, int line);

  // The request's action: may add members to reply_json and set its error.
  virtual bool Process() = 0;

  // The privilege that grants use of the web API.
  static const char kAppPrivilege[];

 protected:
  WebMan web_;
  std::string login_user;
  Json::Value reply_json;
  // A successful reply's whole text when the handler wrote it itself (it
  // then holds what reply_json would, "success" included); else empty.
  std::string reply_text;
  // The handler wrote its whole response itself (a stream): Run adds nothing.
  bool answered_ = false;
};

// Error-level system log line "<unit>:<line> <message>" (the web API
// programs' only log).
void CgiLog(const char* unit, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The program entry's exit status for a request result: 1 for success, 0
// for failure.
inline int CgiExitStatus(bool ok) { return ok ? 1 : 0; }
