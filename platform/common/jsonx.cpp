#include "platform/common/jsonx.h"

#include <charconv>
#include <limits>
#include <memory>
#include <utility>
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

Json::Value& Append(Json::Value& v, Json::Value element) {
  if (!v.isArray()) v = Json::Value(Json::arrayValue);
  return v.append(std::move(element));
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
  Json::Value parsed;
  bool ok = false;
  try {
    // No error text: nobody reads it, and jsoncpp formats one message per
    // fault (line, column, excerpt) for every document that fails.
    ok = reader.parse(text.data(), text.data() + text.size(), &parsed, nullptr);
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

namespace {

// Whether jsoncpp's writer prints these bytes between quotes as they are:
// printable ASCII other than the quote and the backslash.
bool Plain(const char* begin, const char* end) {
  for (const char* p = begin; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

void AppendQuoted(const char* begin, const char* end, std::string& out) {
  out += '"';
  out.append(begin, end);
  out += '"';
}

template <typename Int>
void AppendInt(Int value, std::string& out) {
  char digits[24];
  const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, r.ptr);
}

// Appends `v` exactly as the compact jsoncpp writer prints it, for the values
// nearly every reply and data file of ours is made of: null, booleans,
// integers, plain strings, and arrays and objects of them.  False on
// anything else (a real number, a string that needs escapes, very deep
// nesting); `out` then holds a part and the caller lets jsoncpp write it.
// A status reply comes out several times faster this way: jsoncpp copies
// every member name and writes through a stream.
bool AppendPlain(const Json::Value& v, std::string& out, int depth) {
  if (depth > 256) return false;
  switch (v.type()) {
    case Json::nullValue:
      out += "null";
      return true;
    case Json::booleanValue:
      out += v.asBool() ? "true" : "false";
      return true;
    case Json::intValue:
      AppendInt(v.asLargestInt(), out);
      return true;
    case Json::uintValue:
      AppendInt(v.asLargestUInt(), out);
      return true;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (!v.getString(&begin, &end) || !Plain(begin, end)) return false;
      AppendQuoted(begin, end, out);
      return true;
    }
    case Json::arrayValue: {
      // By index, as jsoncpp does: an index never set reads as null.
      out += '[';
      const Json::ArrayIndex n = v.size();
      for (Json::ArrayIndex i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        if (!AppendPlain(v[i], out, depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    case Json::objectValue: {
      // Members come in the order of jsoncpp's map, the writer's order.
      out += '{';
      bool first = true;
      for (Json::Value::const_iterator it = v.begin(); it != v.end(); ++it) {
        const char* end = nullptr;
        const char* name = it.memberName(&end);
        if (!name || !Plain(name, end)) return false;
        if (!first) out += ',';
        first = false;
        AppendQuoted(name, end, out);
        out += ':';
        if (!AppendPlain(*it, out, depth + 1)) return false;
      }
      out += '}';
      return true;
    }
    default:  // realValue: jsoncpp's number formatting is its own
      return false;
  }
}

}  // namespace

std::string Compact(const Json::Value& v) {
  std::string text;
  text.reserve(256);  // a reply in one allocation
  if (AppendPlain(v, text, 0)) return text;
  std::ostringstream out;
  try {
    Writer().write(v, &out);
  } catch (const std::exception&) {
    return "null";
  }
  return out.str();
}

}  // namespace jsonx
