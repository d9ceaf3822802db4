// children: stopping children and collecting their ends.  See children.h.
//
// What an end means is not decided here: the reaper hands it to the handler
// the state machine registered (child_exits.cpp), so this file stays below
// recording, scanning and streaming instead of calling up into them.
#include "daemon/tuner/children.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "daemon/core/log.h"
#include "daemon/core/process.h"
#include "daemon/core/state.h"
#include "platform/common/vocabulary.h"

namespace orvodtv {

#define LOG_UNIT "daemon"

namespace {

constexpr int kStopPolls = 15;
constexpr long kPromptPollMs = 5;

ChildExitHandler exit_handler = nullptr;

// Both stops begin alike: a slot holding a child, marked as the one being
// stopped (so its end is taken as asked for), then interrupted.  A kill that
// fails because the child has already been collected is not a failure.
bool BeginStop(int slot, int* pid) {
  if (slot < 0 || slot >= SLOT_COUNT) return false;
  DaemonState& st = State();
  *pid = st.process_table[slot];
  if (*pid < 1) return false;
  st.stopping_pid = *pid;
  return kill(*pid, SIGINT) == 0 || st.process_table[slot] <= 0;
}

int StopStreamsWith(int (*stop)(int slot)) {
  DaemonState& st = State();
  int result = reply::kOk;
  if (st.process_table[SLOT_STREAM] > 0) result = stop(SLOT_STREAM);
  if (st.process_table[SLOT_LIVEHTTPSTREAM] > 0) result = stop(SLOT_LIVEHTTPSTREAM);
  return result;
}

}  // namespace

void SetChildExitHandler(ChildExitHandler handler) { exit_handler = handler; }

void PauseSeconds(int seconds) {
  struct timespec left = {seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int StopChild(int slot) {
  int pid = 0;
  if (!BeginStop(slot, &pid)) return reply::kChildStopFailed;
  DaemonState& st = State();

  for (int polls = 0; polls < kStopPolls && st.process_table[slot] == st.stopping_pid; ++polls) {
    LOG("Stopping binaray(%d)[pid=%d]...", slot, static_cast<int>(st.process_table[slot]));
    PauseSeconds(1);
    ReapChildren();
  }
  PauseSeconds(1);
  ReapChildren();
  return st.process_table[slot] != 0 ? reply::kChildStopFailed : reply::kOk;
}

int StopChildPromptly(int slot) {
  int pid = 0;
  if (!BeginStop(slot, &pid)) return reply::kChildStopFailed;
  DaemonState& st = State();
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (long logged = 0; st.process_table[slot] == st.stopping_pid;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long ms = (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
    if (ms >= (kStopPolls + 1) * 1000L) break;
    if (ms >= logged * 1000 && logged < kStopPolls) {
      LOG("Stopping binaray(%d)[pid=%d]...", slot, static_cast<int>(st.process_table[slot]));
      ++logged;
    }
    if (ChildEnded(pid)) {
      ReapChildren();
      break;
    }
    struct timespec tick = {0, kPromptPollMs * 1000000L};
    nanosleep(&tick, nullptr);
  }
  return st.process_table[slot] != 0 ? reply::kChildStopFailed : reply::kOk;
}

int StopStreamsPromptly() { return StopStreamsWith(StopChildPromptly); }

int StopStreams() { return StopStreamsWith(StopChild); }

void ReapChildren() {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) break;
    int code;
    if (WIFEXITED(status))
      code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      code = 128 + WTERMSIG(status);
    else
      continue;
    if (exit_handler) exit_handler(static_cast<int>(pid), code);
  }
}

}  // namespace orvodtv
