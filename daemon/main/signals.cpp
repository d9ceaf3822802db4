/*
 * Routes SIGTERM and SIGCHLD to the main thread: each handler writes one byte into the wake-up
 * pipe, whose read end the main loop watches, and the SIGTERM handler first sets
 * terminate_requested. Until WakePipeCreate succeeds, Wake writes nothing. The main loop reads the
 * flag and drains the pipe.
 */
#include "daemon/main/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace orvodtv {

std::atomic<bool> terminate_requested{false};

namespace {
int g_wake[2] = {-1, -1};

void Wake() {
  if (g_wake[1] >= 0) {
    // write may change errno, and the handler can interrupt code that is about to read errno, so
    // errno is restored afterwards.
    int saved = errno;
    char b = 1;
    ssize_t n = write(g_wake[1], &b, 1);  // a full pipe loses the byte: one is enough
    (void)n;
    errno = saved;
  }
}

void OnTerm(int) {
  terminate_requested.store(true);
  Wake();
}

void OnChild(int) { Wake(); }
}  // namespace

int WakePipeCreate() {
  // A second call keeps the existing pipe and reports success.
  if (g_wake[0] >= 0) return 0;
  if (pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    g_wake[0] = g_wake[1] = -1;
    return -1;
  }
  return 0;
}

int WakePipeReadFd() { return g_wake[0]; }

void WakePipeDrain() {
  if (g_wake[0] < 0) return;
  char buf[64];
  // The pipe is non-blocking, so read returns -1 once it is empty instead of waiting.
  while (read(g_wake[0], buf, sizeof buf) > 0) {
  }
}

int InstallSignalHandlers(int* failed_signal) {
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a signal ends a wait in progress
  sa.sa_handler = OnTerm;
  if (sigaction(SIGTERM, &sa, nullptr) != 0) {
    if (failed_signal) *failed_signal = SIGTERM;
    return -1;
  }
  sa.sa_handler = OnChild;
  if (sigaction(SIGCHLD, &sa, nullptr) != 0) {
    if (failed_signal) *failed_signal = SIGCHLD;
    return -1;
  }
  return 0;
}

void BlockDaemonSignals(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGCHLD);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

}  // namespace orvodtv
