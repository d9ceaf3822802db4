// commands: the command codes' text form on the command socket.  See commands.h.
#include "daemon/core/commands.h"

#include <climits>
#include <cstdlib>

namespace orvodtv {

int ParseCommandCode(const char* text) {
  long v = strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace orvodtv
