#include "daemon/schedule/schedule_lock.h"

std::recursive_mutex& ScheduleMutex() {
  static std::recursive_mutex m;
  return m;
}
