#include "platform/common/jsonx.h"

#include <limits>
#include <memory>
#include <sstream>

namespace jsonx {

namespace {
const Json::Value& Null() {
  static const Json::Value kNull;
  return kNull;
}
}  // namespace

const Json::Value& Get(const Json::Value& v, const char* key) {
  if (!v.isObject()) return Null();
  const Json::Value* found = v.find(key, key + std::char_traits<char>::length(key));
  return found ? *found : Null();
}

const Json::Value& Get(const Json::Value& v, const std::string& key) {
  if (!v.isObject()) return Null();
  const Json::Value* found = v.find(key.data(), key.data() + key.size());
  return found ? *found : Null();
}

const Json::Value& At(const Json::Value& v, Json::ArrayIndex i) {
  if (!v.isArray() || i >= v.size()) return Null();
  return v[i];
}

Json::ArrayIndex Size(const Json::Value& v) { return v.isArray() ? v.size() : 0; }

// jsoncpp calls a real with an integral value an int too (isInt() on 5.0 is
// true); JSON itself does not tell 5 from 5.0, so neither do we.
bool IsInt(const Json::Value& v) { return v.isInt(); }
bool IsInt64(const Json::Value& v) { return v.isInt64(); }

int Int(const Json::Value& v, int def) { return v.isInt() ? v.asInt() : def; }
int64_t Int64(const Json::Value& v, int64_t def) { return v.isInt64() ? v.asInt64() : def; }
bool Bool(const Json::Value& v, bool def) { return v.isBool() ? v.asBool() : def; }
std::string Str(const Json::Value& v, const std::string& def) { return v.isString() ? v.asString() : def; }

Json::Value& Member(Json::Value& v, const char* key) {
  if (!v.isObject()) v = Json::Value(Json::objectValue);
  return v[key];
}

Json::Value& Append(Json::Value& v, const Json::Value& element) {
  if (!v.isArray()) v = Json::Value(Json::arrayValue);
  return v.append(element);
}

// Building a reader or a writer costs several times more than parsing a
// small settings file or writing a status reply (each builds a settings
// document of its own), and the daemon does both on every request.  Each
// thread keeps one of each; both reset their state at every call.
namespace {
Json::CharReader& Reader() {
  thread_local std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 256;  // deeply nested input must not exhaust the stack
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  return *reader;
}

Json::StreamWriter& Writer() {
  thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  return *writer;
}
}  // namespace

bool Parse(const std::string& text, Json::Value& out) {
  Json::CharReader& reader = Reader();
  std::string errors;
  Json::Value parsed;
  bool ok = false;
  try {
    ok = reader.parse(text.data(), text.data() + text.size(), &parsed, &errors);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    out = Json::Value();
    return false;
  }
  out.swap(parsed);
  return true;
}

std::string Compact(const Json::Value& v) {
  std::ostringstream out;
  try {
    Writer().write(v, &out);
  } catch (const std::exception&) {
    return "null";
  }
  return out.str();
}

}  // namespace jsonx
