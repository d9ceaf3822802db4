// numbers: the strict request-parameter readers (numbers, comma lists,
// unique ids) against small reference readers written here from their
// documented grammar, and the repeat end-date reader's range.
#include <cstdint>
#include <cstring>
#include <string>

#include "daemon/api/action_common.h"
#include "daemon/schedule/data.h"
#include "fuzz/support.h"
#include "platform/media/orvovidara.h"

namespace orvodtv {

namespace {

// [blanks][sign]digits, nothing after, fits in [lo, hi].
bool RefNumber(const std::string& t, bool blanks, __int128 lo, __int128 hi, __int128* out) {
  size_t i = 0;
  if (blanks)
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  if (i == t.size()) return false;
  __int128 v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
    if (v > (static_cast<__int128>(1) << 70)) v = static_cast<__int128>(1) << 70;
  }
  if (neg) v = -v;
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string text(raw.c_str());  // parameters arrive as C strings

  int64_t v64 = 0;
  __int128 ref = 0;
  const bool ok64 = ParamInt64(text.c_str(), &v64);
  FZ_CHECK(ok64 == RefNumber(text, true, INT64_MIN, INT64_MAX, &ref), "ParamInt64 accepts");
  if (ok64) FZ_CHECK(v64 == ref, "ParamInt64 value");
  int v32 = 0;
  const bool ok32 = ParamInt(text.c_str(), &v32);
  FZ_CHECK(ok32 == RefNumber(text, true, INT32_MIN, INT32_MAX, &ref), "ParamInt accepts");
  if (ok32) FZ_CHECK(v32 == ref, "ParamInt value");

  // A comma list: no empty item, no comma inside one, nothing else lost.
  std::string joined, bare;
  for (const std::string& item : ParamList(text.c_str())) {
    FZ_CHECK(!item.empty() && item.find(',') == std::string::npos, "list item");
    joined += item;
  }
  for (char c : text)
    if (c != ',') bare += c;
  FZ_CHECK(joined == bare, "a list keeps every byte but the commas");

  // A unique id: "<int>@<int>", both read whole (sign allowed, no blanks).
  int sid = -7, freq = -7;
  const bool okId = ORVOVidara::ORVOVideoDTVParserUniqueId(text.c_str(), &sid, &freq) == 0;
  const size_t at = text.find('@');
  __int128 rs = 0, rf = 0;
  const bool refId = at != std::string::npos &&
                     RefNumber(text.substr(0, at), false, INT32_MIN, INT32_MAX, &rs) &&
                     RefNumber(text.substr(at + 1), false, INT32_MIN, INT32_MAX, &rf);
  FZ_CHECK(okId == refId, "unique id accepts");
  if (okId) FZ_CHECK(sid == rs && freq == rf, "unique id values");
  int psid = 0, pfreq = 0;
  FZ_CHECK(ParamUniqueId(text.c_str(), &psid, &pfreq) == okId, "ParamUniqueId agrees");

  // Repeat schedules: whatever the texts, 0 to 15 days and flags 0/value.
  const size_t cut = raw.find('\0');
  const std::string weekdays = cut == std::string::npos ? text : raw.substr(cut + 1);
  int flags[7];
  for (bool weekly : {false, true}) {
    const int days = repeatDays(weekly, weekdays, text, flags);
    FZ_CHECK(days >= 0 && days <= 15, "repeat day count");
  }
  return 0;
}

}  // namespace orvodtv
