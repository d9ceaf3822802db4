/*
 * Answers "now" from a frozen time set by ClockSet, or else from the system time plus an offset.
 * The offset is read once from the environment on first use, or set by ClockSetOffset.
 */
#include "platform/common/clock.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<bool> g_fixed{false};
std::atomic<long long> g_fixed_time{0};
std::atomic<long> g_offset{0};
std::atomic<bool> g_env_read{false};

long EnvOffset() {
  const char* s = std::getenv("ORVODTV_CLOCK_OFFSET");
  if (!s || !*s) return 0;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  // Only a whole decimal number counts, so "30s" or "x" gives 0.
  return (end && *end == '\0') ? v : 0;
}
}  // namespace

time_t ClockNow() {
  if (g_fixed.load()) return static_cast<time_t>(g_fixed_time.load());
  if (!g_env_read.load()) {
    g_offset.store(EnvOffset());
    g_env_read.store(true);
  }
  return time(nullptr) + g_offset.load();
}

void ClockSet(time_t t) {
  g_fixed_time.store(t);
  g_fixed.store(true);
}

void ClockSetOffset(long seconds) {
  g_fixed.store(false);
  g_offset.store(seconds);
  g_env_read.store(true);
}

void ClockReset() {
  g_fixed.store(false);
  g_offset.store(EnvOffset());
  g_env_read.store(true);
}
