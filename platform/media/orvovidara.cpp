#include "platform/media/orvovidara.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/common/fileio.h"
#include "platform/common/jsonx.h"

bool ORVOVideoOjson::load(const std::string& path) {
  path_ = path;
  std::string text;
  Json::Value parsed;
  if (!fileio::ReadFile(path, text) || !jsonx::Parse(text, parsed)) {
    Json::Value::operator=(Json::Value());
    return false;
  }
  swap(parsed);
  return true;
}

void ORVOVideoOjson::reload() {
  if (!path_.empty()) load(path_);
}

bool ORVOVideoOjson::save() {
  if (path_.empty()) return false;
  return saveas(path_);
}

bool ORVOVideoOjson::saveas(const std::string& path) {
  if (path.empty()) return false;
  return fileio::WriteFileAtomic(path, jsonx::Compact(*this) + "\n");
}

namespace ORVOVidara {

namespace {
// Parses a whole decimal int from [begin, end); false on anything else.
bool ParseInt(const char* begin, const char* end, int* out) {
  if (begin == end) return false;
  const char* p = begin;
  if (*p == '-' || *p == '+') ++p;
  if (p == end) return false;
  for (const char* q = p; q < end; ++q)
    if (*q < '0' || *q > '9') return false;
  std::string digits(begin, end);
  errno = 0;
  long long v = std::strtoll(digits.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}
}  // namespace

int ORVOVideoDTVParserUniqueId(const char* text, int* service_id, int* frequency) {
  int sid = 0, freq = 0;
  if (service_id) *service_id = 0;
  if (frequency) *frequency = 0;
  if (!text) return -1;
  const char* at = std::strchr(text, '@');
  if (!at) return -1;
  if (!ParseInt(text, at, &sid)) return -1;
  if (service_id) *service_id = sid;
  if (!ParseInt(at + 1, at + std::strlen(at), &freq)) return -1;
  if (frequency) *frequency = freq;
  return 0;
}

}  // namespace ORVOVidara
