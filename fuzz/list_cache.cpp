// list_cache: the schedule list's reload that parses only the changed
// entries, against a whole parse of the same bytes.  The input is a list
// text and one edit of it: 2 bytes position, 2 bytes length removed, then
// the text, a zero byte and the bytes inserted.  Both loads must agree on
// the verdict and, when loaded, on every value.
#include <cstring>
#include <string>

#include "daemon/schedule/data.h"
#include "daemon/schedule/internal.h"
#include "fuzz/support.h"
#include "platform/common/paths.h"

namespace orvodtv {

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::Root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t pos = data[0] | (data[1] << 8);
  const size_t del = data[2] | (data[3] << 8);
  const std::string rest(reinterpret_cast<const char*>(data + 4), size - 4);
  const size_t zero = rest.find('\0');
  const std::string before = rest.substr(0, zero);
  const std::string insert = zero == std::string::npos ? "" : rest.substr(zero + 1);
  const size_t p = before.empty() ? 0 : pos % (before.size() + 1);
  const size_t d = std::min(del, before.size() - p);
  const std::string after = before.substr(0, p) + insert + before.substr(p + d);

  fz::KeepLogShort();
  const std::string path = paths::ScheduleFile();
  static uint64_t round = 0;
  // The cache is per DtvData, so a long-lived one also carries state from
  // earlier inputs, as the main loop's does.
  static DtvData longLived;
  DtvData cached;
  fz::WriteFile(path, before.data(), before.size());
  cached.loadSchedule(path);
  if (++round % 2) longLived.loadSchedule(path);
  fz::WriteFile(path, after.data(), after.size());
  const bool okCached = cached.loadSchedule(path);
  const bool okLong = longLived.loadSchedule(path);
  DtvData whole;
  const bool okWhole = whole.loadSchedule(path);
  FZ_CHECK(okCached == okWhole, "spliced and whole reload agree on the verdict");
  FZ_CHECK(okLong == okWhole, "a long-lived cache agrees on the verdict");
  if (okWhole) {
    FZ_CHECK(static_cast<const Json::Value&>(cached.schedule) ==
                 static_cast<const Json::Value&>(whole.schedule),
             "spliced and whole reload give the same list");
    FZ_CHECK(static_cast<const Json::Value&>(longLived.schedule) ==
                 static_cast<const Json::Value&>(whole.schedule),
             "a long-lived cache gives the same list");
  }
  return 0;
}

}  // namespace orvodtv
