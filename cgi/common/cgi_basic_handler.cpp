// cgi_basic_handler: authorization, the reply object and the response.
#include "cgi/common/cgi_basic_handler.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <iostream>

#include "platform/common/jsonx.h"

const char cgiBasicHandler::kAppPrivilege[] = "ORVO.ZEP.Vidara.AppInstance";

cgiBasicHandler::cgiBasicHandler() : web_(false) {}

cgiBasicHandler::cgiBasicHandler(std::istream& in, std::ostream& out) : web_(false, in, out) {}

cgiBasicHandler::~cgiBasicHandler() = default;

bool cgiBasicHandler::Run() {
  bool ok = false;
  if (Authorize(nullptr)) {
    // A request whose parameters cannot be read (a cut-off body) runs with
    // none: every action then sees its defaults and fails without effect.
    web_.LoadIn();
    login_user = web_.GetLoginUserName();
    ok = Process();
  }
  if (answered_) return ok;
  SetSuccess(reply_json, ok);
  web_.WriteHeader("text/plain; charset=\"UTF-8\"");
  if (ok && !reply_text.empty())
    web_.WriteBodyText(reply_text);
  else
    web_.WriteBody(reply_json);
  return ok;
}

bool cgiBasicHandler::Authorize(const char* arg) {
  if (web_.IsAuthorized(arg, 3, 1)) {
    std::string user = web_.GetLoginUserName();
    if (OLIBUserPrivilegeHas(user.c_str(), kAppPrivilege)) return true;
  }
  SetError(reply_json, "error_noprivilege", "login", 36);
  return false;
}

void cgiBasicHandler::SetSuccess(Json::Value& reply, bool ok) {
  jsonx::Member(reply, "success") = ok;
}

void cgiBasicHandler::SetError(Json::Value& reply, const char* section, const char* key,
                               int line) {
  Json::Value& err = jsonx::Member(reply, "errno");
  jsonx::Member(err, "section") = section;
  jsonx::Member(err, "key") = key;
  jsonx::Member(err, "line") = line;
}

void CgiLog(const char* unit, int line, const char* fmt, ...) {
  char msg[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  syslog(LOG_ERR, "%s:%d %s", unit, line, msg);
}
