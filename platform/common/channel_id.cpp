// channel_id: a channel's "<service id>@<frequency>" identity.  See channel_id.h.
#include "platform/common/channel_id.h"

#include <climits>

namespace chanid {

std::string ChannelId::text() const {
  return std::to_string(service_id) + "@" + std::to_string(frequency);
}

bool ParseNumber(const char* begin, const char* end, int* out) {
  const char* p = begin;
  const bool negative = p < end && *p == '-';
  if (p < end && (*p == '-' || *p == '+')) ++p;
  // An empty half, or one that is only a sign, is rejected.
  if (p == end) return false;
  long long v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // The limit is INT_MAX + 1 so that "-2147483648" still reads as INT_MIN, while "2147483648"
    // passes here and fails below. It also keeps v at most 2^31, so the next multiply cannot
    // overflow.
    if (v > static_cast<long long>(INT_MAX) + 1) return false;  // keeps the sum bounded too
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  *out = static_cast<int>(v);
  return true;
}

bool Parse(const std::string& text, ChannelId* out) {
  const size_t at = text.find('@');
  // The split is at the first '@', so in "1@2@3" the second '@' falls in the frequency half and
  // fails as a non-digit.
  if (at == std::string::npos) return false;
  ChannelId id;
  const char* s = text.data();
  if (!ParseNumber(s, s + at, &id.service_id) ||
      !ParseNumber(s + at + 1, s + text.size(), &id.frequency))
    return false;
  *out = id;
  return true;
}

bool ParseServiceOrId(const std::string& text, ChannelId* out) {
  if (text.find('@') != std::string::npos) return Parse(text, out);
  ChannelId id;
  // Without an '@', the frequency keeps its default of 0.
  if (!ParseNumber(text.data(), text.data() + text.size(), &id.service_id)) return false;
  *out = id;
  return true;
}

std::string GuideFileName(const ChannelId& id) { return "epg." + id.text(); }

}  // namespace chanid
