// schedule_lock: serialises load-change-save sequences on the schedule list
// and the repeat schedule file between the main thread and the HTTP thread.
//
// One process-wide recursive mutex: a sequence that calls another sequence
// (nextEvent -> expandRepeats) may lock again.  Never hold it while sending
// a command to the main loop and waiting for the answer: the main loop takes
// the same lock and the two threads would wait for each other forever.
#pragma once

#include <mutex>

namespace orvodtv {

std::recursive_mutex& ScheduleMutex();

class ScheduleLock {
 public:
  ScheduleLock() : guard_(ScheduleMutex()) {}

 private:
  std::lock_guard<std::recursive_mutex> guard_;
};

}  // namespace orvodtv
