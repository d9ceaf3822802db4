// jsonx: tolerant reading and writing of jsoncpp values.
//
// Every JSON file and request of the system may be malformed.  jsoncpp's own
// accessors throw (Json::LogicError) when a value has another type than the
// one asked for, e.g. asInt() on a string or operator[] with a key on an
// array.  Nothing may throw out of a request handler or the main loop, so all
// reading goes through these functions: a member that is absent or of another
// type reads as 0, false or "" - exactly what the system's readers expect of
// a missing member.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

namespace jsonx {

// The member `key` of an object; a shared null value when `v` is not an
// object or has no such member.  Never inserts.
const Json::Value& Get(const Json::Value& v, const char* key);
const Json::Value& Get(const Json::Value& v, const std::string& key);

// Element `i` of an array; a shared null value when `v` is not an array or
// `i` is out of range.
const Json::Value& At(const Json::Value& v, Json::ArrayIndex i);

// Number of elements of an array (0 for any other type).
Json::ArrayIndex Size(const Json::Value& v);

// True when `v` holds an integer that fits in 32 (IsInt) or 64 bits (IsInt64).
bool IsInt(const Json::Value& v);
bool IsInt64(const Json::Value& v);

// The integer held by `v`, or `def` when it holds no integer in range.
int Int(const Json::Value& v, int def = 0);
int64_t Int64(const Json::Value& v, int64_t def = 0);

// The boolean held by `v`, or `def` when it is not a boolean.
bool Bool(const Json::Value& v, bool def = false);

// The string held by `v`, or `def` when it is not a string.
std::string Str(const Json::Value& v, const std::string& def = "");

// Shorthands for a member of an object.
inline int IntAt(const Json::Value& obj, const char* key, int def = 0) { return Int(Get(obj, key), def); }
inline int64_t Int64At(const Json::Value& obj, const char* key, int64_t def = 0) { return Int64(Get(obj, key), def); }
inline bool BoolAt(const Json::Value& obj, const char* key, bool def = false) { return Bool(Get(obj, key), def); }
inline std::string StrAt(const Json::Value& obj, const char* key, const std::string& def = "") { return Str(Get(obj, key), def); }

// Writable member of an object: a null `v` becomes an empty object first.
// When `v` is neither null nor an object it is replaced by an empty object,
// so a caller that writes never throws.
Json::Value& Member(Json::Value& v, const char* key);

// Appends to an array: a null `v` becomes an empty array first; any other
// non-array value is replaced by an empty array.  The element is taken by
// value: a caller that moves a new entry or list item in saves a copy node
// by node.
Json::Value& Append(Json::Value& v, Json::Value element);

// Parses `text`; on failure `out` is null and the result false.  Never throws.
bool Parse(const std::string& text, Json::Value& out);

// Compact text: no white space, object members in ascending byte order of
// their keys (jsoncpp keeps them sorted), no trailing line feed.
std::string Compact(const Json::Value& v);

}  // namespace jsonx
