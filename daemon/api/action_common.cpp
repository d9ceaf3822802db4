/*
 * Implements the strict readers and the scan refusal declared in the header; ParamInt64 leaves its
 * output untouched on refusal, while ParamUniqueId zeroes both outputs.
 */
#include "daemon/api/action_common.h"

#include <cerrno>
#include <cstdlib>

#include "daemon/core/state.h"
#include "platform/media/orvovidara.h"

namespace orvodtv {

bool ParamInt64(const char* text, int64_t* out) {
  if (!text) return false;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  const char* digits = p;
  if (*digits == '+' || *digits == '-') ++digits;
  // strtoll would also skip newlines and other whitespace, so requiring a digit right after the
  // optional sign keeps "\n5" and a lone "-" out before strtoll runs.
  if (*digits < '0' || *digits > '9') return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(p, &end, 10);
  // errno was cleared just before, so ERANGE here belongs to this call, and "12x" fails on *end.
  if (errno == ERANGE || end == p || *end != '\0') return false;
  *out = static_cast<int64_t>(v);
  return true;
}

bool ParamInt(const char* text, int* out) {
  int64_t v = 0;
  // For example, "3000000000" reads as an int64 but is refused here.
  if (!ParamInt64(text, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

std::vector<std::string> ParamList(const char* text) {
  std::vector<std::string> items;
  if (!text) return items;
  std::string cur;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!cur.empty()) items.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  return items;
}

bool ParamUniqueId(const char* text, int* serviceId, int* frequency) {
  int sid = 0, freq = 0;
  bool ok = text && ORVOVidara::ORVOVideoDTVParserUniqueId(text, &sid, &freq) == 0;
  *serviceId = ok ? sid : 0;
  *frequency = ok ? freq : 0;
  return ok;
}

bool RefusedWhileScanning(Json::Value& reply) {
  if (!(State().state & STATE_SCANNING)) return false;
  SetErrno(reply, reply::kScanRunning);
  return true;
}

}  // namespace orvodtv
