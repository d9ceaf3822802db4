// webman: CGI request parsing, the session user, the response writer, JSON
// settings files and the privilege query.
#include "platform/web/webman.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "platform/account/orvoaccount.h"
#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace {

// Group whose members count as administrators; IsAdmin checks it as the single "@administrators"
// entry of the list it passes to BlSDKUserIsInList.
const char kAdminGroup[] = "administrators";

// An unset variable reads as "", so callers cannot tell unset from set but empty; both mean
// "absent" everywhere here.
std::string web_Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Value of one hexadecimal digit in either case, or -1, which WebUrlDecode takes as a malformed
// escape.
int web_HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits "a=1&b=2" into `out`; later names replace earlier ones.
void web_ParseForm(const std::string& text, std::map<std::string, std::string>& out) {
  // The loop runs while pos <= size so the last pair, which has no '&' after it, is read too;
  // empty pairs from "&&" or a trailing '&' are skipped, and a name without '=' gets the value "".
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string::npos) amp = text.size();
    std::string pair = text.substr(pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string name = WebUrlDecode(pair.substr(0, eq));
      std::string value = eq == std::string::npos ? "" : WebUrlDecode(pair.substr(eq + 1));
      if (!name.empty()) out[name] = value;
    }
    pos = amp + 1;
  }
}

// The media type of a Content-Type header, without parameters, lower case.
std::string web_MediaType(const std::string& content_type) {
  // Example: "Application/X-WWW-Form-Urlencoded; charset=UTF-8" becomes
  // "application/x-www-form-urlencoded".
  std::string t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  size_t start = t.find_first_not_of(" \t");
  t = start == std::string::npos ? "" : t.substr(start);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

}  // namespace

// Example: "a+b%2Fc%zz" decodes to "a b/c%zz"; "%zz" is kept because web_HexDigit rejects 'z'.
std::string WebUrlDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && web_HexDigit(text[i + 1]) >= 0 &&
               web_HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(web_HexDigit(text[i + 1]) * 16 + web_HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

WebMan::WebMan(bool flag) : WebMan(flag, std::cin, std::cout) {}

WebMan::WebMan(bool /*flag*/, std::istream& in, std::ostream& out) : in_(in), out_(out) {}

bool WebMan::IsAuthorized(const char* /*arg*/, int /*level*/, int /*position*/) const {
  return !web_Env("REMOTE_USER").empty();
}

// Query parameters go into a local map first and the body's are parsed into the same map
// afterwards, so a body value replaces a query value of the same name; params_ only receives the
// map after every check has passed.
bool WebMan::LoadIn() {
  params_.clear();
  std::map<std::string, std::string> params;
  web_ParseForm(web_Env("QUERY_STRING"), params);

  if (strcasecmp(web_Env("REQUEST_METHOD").c_str(), "POST") == 0) {
    std::string len_text = web_Env("CONTENT_LENGTH");
    size_t length = 0;
    if (!len_text.empty()) {
      char* end = nullptr;
      errno = 0;
      // strtoull would accept "-5" by negating it, so a leading '-' is refused separately;
      // trailing text, overflow and values above kMaxBody are refused as well.
      unsigned long long v = std::strtoull(len_text.c_str(), &end, 10);
      if (errno || !end || *end || len_text[0] == '-' || v > kMaxBody) return false;
      length = static_cast<size_t>(v);
    }
    // The body is read even when its type is not parsed, so standard input is consumed to
    // CONTENT_LENGTH in every POST; a missing CONTENT_LENGTH counts as an empty body.
    std::string body(length, '\0');
    if (length > 0) {
      in_.read(&body[0], static_cast<std::streamsize>(length));
      if (static_cast<size_t>(in_.gcount()) != length) return false;  // body ended early
    }
    std::string type = web_MediaType(web_Env("CONTENT_TYPE"));
    if (length > 0 && (type.empty() || type == "application/x-www-form-urlencoded"))
      web_ParseForm(body, params);
  }
  params_.swap(params);
  return true;
}

std::string WebMan::In(const std::string& name, const std::string& def) const {
  auto it = params_.find(name);
  return it == params_.end() ? def : it->second;
}

std::string WebMan::GetLoginUserName() const { return web_Env("REMOTE_USER"); }

// An empty user means no session, so it is never an administrator.
bool WebMan::IsAdmin() const {
  std::string user = GetLoginUserName();
  if (user.empty()) return false;
  if (user == "root") return true;
  return BlSDKUserIsInList(user.c_str(), {std::string("@") + kAdminGroup}) != 0;
}

// The CRLF pair ends the header block; anything written after it belongs to the body.
void WebMan::WriteHeader(const std::string& content_type) {
  out_ << "Content-Type: " << content_type << "\r\n\r\n";
}

// Flushing here hands the complete response to the web server without waiting for the process to
// exit.
void WebMan::WriteBody(const Json::Value& body) {
  out_ << jsonx::Compact(body) << "\n";
  out_.flush();
}

void WebMan::WriteBodyText(const std::string& text) {
  out_ << text << "\n";
  out_.flush();
}

namespace WebUtils {

bool LoadJsonFile(Json::Value& value, const std::string& path) {
  std::string text;
  if (!fileio::ReadFile(path, text) || !jsonx::Parse(text, value)) {
    value = Json::Value();
    return false;
  }
  return true;
}

// The text is indented with two blanks, carries no comments and ends in a line feed.
bool SaveJsonFile(const Json::Value& value, const std::string& path, mode_t mode,
                  bool force_mode) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["commentStyle"] = "None";
  return fileio::WriteFileAtomic(path, Json::writeString(builder, value) + "\n", mode,
                                 force_mode);
}

}  // namespace WebUtils

// A missing or unparsable privileges file means no one holds any privilege; entries that are not
// strings are skipped before the list reaches BlSDKUserIsInList.
int OLIBUserPrivilegeHas(const char* user, const char* privilege) {
  if (!user || !*user || !privilege) return 0;
  Json::Value all;
  if (!WebUtils::LoadJsonFile(all, paths::PrivilegesFile())) return 0;
  const Json::Value& list = jsonx::Get(all, std::string(privilege));
  std::vector<std::string> names;
  for (Json::ArrayIndex i = 0; i < jsonx::Size(list); ++i) {
    const Json::Value& e = jsonx::At(list, i);
    if (e.isString()) names.push_back(e.asString());
  }
  return BlSDKUserIsInList(user, names);
}
