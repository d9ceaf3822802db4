// tuner_lock: take, confirm and release the tuner.  See tuner_lock.h.
//
// LockTuner reuses the running tuner child when it serves the wanted
// channel, and only otherwise starts one, confirms it the moment its socket
// listens and forks the video probe.
#include "daemon/tuner/tuner_lock.h"

#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "daemon/core/log.h"
#include "daemon/core/process.h"
#include "daemon/core/state.h"
#include "daemon/schedule/data.h"
#include "daemon/tuner/children.h"
#include "daemon/tuner/probe.h"
#include "platform/common/vocabulary.h"
#include "daemon/tuner/sockets.h"
#include "platform/common/channel_id.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

#define LOG_UNIT "daemon"

namespace {

constexpr int kConfirmChecks = 10;

// How long a started tuner may take to listen: the grace second and ten
// one-second checks that it once was.
constexpr long kConfirmMs = 1000 + kConfirmChecks * 1000L;
constexpr long kConfirmPollMs = 5;

// The tuner counts as locked once it listens on its address at the service
// id's port: it listens only once it has the service's tables, so the
// socket is the event "serving" (see SockTunerListening).
bool lock_TunerConfirmed(int service_id, pid_t tune_pid) {
  return SockTunerListening(service_id, tune_pid);
}

long lock_MsSince(const struct timespec& t0) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
}

// Waits for the tuner started at `t0` to listen, polling the socket table
// every few milliseconds up to the old checks' deadline.  A tuner that ends
// meanwhile can no longer confirm: that is known at once instead of after
// the remaining checks.
bool lock_AwaitTuner(int service_id, pid_t pid, const struct timespec& t0) {
  for (;;) {
    if (lock_TunerConfirmed(service_id, pid)) return true;
    if (ChildEnded(pid) || lock_MsSince(t0) >= kConfirmMs) return false;
    struct timespec ts = {0, kConfirmPollMs * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

// Forks the probe of the new tuner's stream.  The child shares nothing with
// the daemon but the cache file it writes: it drops the daemon's signal
// handlers and descriptors, takes no lock, runs at a lower priority and
// ends with _exit.
void lock_ForkProbe(int service_id, int frequency) {
  pid_t pid = fork();
  if (pid == 0) {
    ChildPrepare(true);
    // The probe starts with the player that a viewer is waiting for; on a
    // small machine both want the processor, and the probe can wait.
    setpriority(PRIO_PROCESS, 0, 10);
    ProbeStreamVideo(service_id, frequency);
    _exit(0);
  }
  if (pid > 0) State().process_table[SLOT_PROBE] = static_cast<int>(pid);
}

}  // namespace

int LockTuner(DtvData& data, int service_id, int frequency, bool force) {
  DaemonState& st = State();
  int result = reply::kOk;
  Json::Value channel;
  bool taken_over = false;

  if (data.findChannel(service_id, frequency, channel) != 0) {
    result = reply::kNoChannel;
    goto done;
  }

  while (st.tuned_channel_id != 0) {
    if (st.tuned_channel_id == service_id && (frequency == 0 || st.tuned_frequency == frequency))
      goto done;  // the running tuner already serves it
    // One take-over only: a tuner that does not end on SIGINT would
    // otherwise hold the main loop here for ever.
    if (!force || taken_over) {
      result = reply::kTunerBusy;
      goto done;
    }
    StopChild(SLOT_RECORD);
    StopChild(SLOT_STREAM);
    StopChild(SLOT_LIVEHTTPSTREAM);
    StopChild(SLOT_TUNE);
    taken_over = true;
  }

  {
    // The tuner counts as started (its grace second ends) as soon as it
    // listens, and that look is its confirmation too: a second look through
    // the socket tables would only cost a busy machine tens of milliseconds
    // more before the consumer starts.
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    std::string tune = paths::TuneProgram();
    bool listened = false;
    // The title for the tuner's own messages, the id for the line itself:
    // a list may hold two lines with one title.
    const std::string channel_id =
        chanid::Make(jsonx::IntAt(channel, "id"), jsonx::IntAt(channel, "frequency")).text();
    int pid = StartProgramReady(tune, {tune, jsonx::StrAt(channel, "title"), channel_id},
                                [service_id, &listened](pid_t p) {
                                  listened = lock_TunerConfirmed(service_id, p);
                                  return listened;
                                });
    if (pid < 1) {
      result = reply::kTunerFailed;
      goto done;
    }
    st.process_table[SLOT_TUNE] = pid;
    st.tuned_channel_id = service_id;
    st.tuned_frequency = frequency;

    if (listened || lock_AwaitTuner(service_id, pid, t0)) {
      lock_ForkProbe(service_id, frequency);
      result = reply::kOk;
      goto done;
    }
  }
  result = reply::kFailed;
  if (st.process_table[SLOT_TUNE] > 0) StopChild(SLOT_TUNE);

done:
  LOG("try Tune Lock result:%d", result);
  return result;
}

int ReleaseTuner() {
  LOG("tune unlock");
  return StopChild(SLOT_TUNE);
}
