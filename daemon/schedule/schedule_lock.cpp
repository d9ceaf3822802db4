/*
 * Supplies one recursive mutex, created on first call, shared by every ScheduleLock.
 */
#include "daemon/schedule/schedule_lock.h"

namespace orvodtv {

std::recursive_mutex& ScheduleMutex() {
  static std::recursive_mutex m;
  return m;
}

}  // namespace orvodtv
