// tuner_lock: take, confirm and release the tuner.  See tuner_lock.h.
//
// LockTuner reuses the running tuner child when it serves the wanted
// channel or can serve it from the multiplex it has tuned, and only
// otherwise starts one, confirms it the moment its socket listens and forks
// the video probe.
#include "daemon/tuner/tuner_lock.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <ctime>
#include <string>
#include <vector>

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
#include "platform/common/spawn.h"

namespace orvodtv {

#define LOG_UNIT "daemon"

namespace {

constexpr int kConfirmChecks = 10;

// How long a started tuner may take to listen: the grace second and ten
// one-second checks that it once was.
constexpr long kConfirmMs = 1000 + kConfirmChecks * 1000L;
constexpr long kConfirmPollMs = 5;
// How long the tuner may take to serve a further service: its PAT and PMT
// deadlines and a second to spare.
constexpr long kServeMs = 3000 + 5000 + 1000;

// The running tuner child as this file knows it: the multiplex it tuned,
// the services it serves (the first is the one it was started for), who
// plays which, and the daemon's end of its request socket.  Only valid
// while that child holds SLOT_TUNE.
struct TunerLink {
  pid_t pid = 0;
  int control = -1;
  int multiplex = 0;  // the tuned channel's frequency in the channel list
  std::vector<int> served;
  int users[SLOT_COUNT] = {};  // service id per consumer slot, 0: none
};
TunerLink g_link;

void lock_ForgetLink() {
  if (g_link.control >= 0) close(g_link.control);
  g_link = TunerLink();
}

// The link to the tuner child in SLOT_TUNE, or null.
TunerLink* lock_Link() {
  if (g_link.pid != 0 && g_link.pid != State().process_table[SLOT_TUNE]) lock_ForgetLink();
  return g_link.pid != 0 && g_link.control >= 0 ? &g_link : nullptr;
}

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

// Asks the running tuner to serve `service_id` as well and waits for its
// answer: "serving <sid>" once the port listens, "refused <sid> ..." when
// its multiplex does not carry the service.  A tuner that ends or falls
// silent counts as a refusal.
bool lock_Serve(TunerLink& link, int service_id) {
  const std::string ask = "serve " + std::to_string(service_id) + "\n";
  if (send(link.control, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) {
    lock_ForgetLink();
    return false;
  }
  const std::string serving = "serving " + std::to_string(service_id);
  const std::string refused = "refused " + std::to_string(service_id);
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  std::string in;
  for (;;) {
    size_t nl;
    while ((nl = in.find('\n')) != std::string::npos) {
      std::string line = in.substr(0, nl);
      in.erase(0, nl + 1);
      if (line == serving) return true;
      if (line.compare(0, refused.size() + 1, refused + " ") == 0) {
        LOG("tune cannot serve %d: %s", service_id, line.c_str() + refused.size() + 1);
        return false;
      }
      // Other lines answer earlier requests that were given up on.
    }
    long left = kServeMs - lock_MsSince(t0);
    if (left <= 0 || ChildEnded(link.pid)) return false;
    struct pollfd p = {link.control, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min(left, 100L)));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    char buf[256];
    ssize_t n = recv(link.control, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      lock_ForgetLink();
      return false;
    }
    if (n > 0) in.append(buf, static_cast<size_t>(n));
  }
}

// Forks the probe of the new tuner's stream.  The child shares nothing with
// the daemon but the cache file it writes: it drops the daemon's signal
// handlers and descriptors, takes no lock, runs at a lower priority and
// ends with _exit.
// The channel LockTuner left to probe, once its consumer has started.
struct PendingProbe {
  int service_id = 0;
  int frequency = 0;
  bool new_tuner = false;  // else a channel added while another probe may run
};
PendingProbe g_probe;

void lock_ForkProbe(int service_id, int frequency) {
  spawn::Options opt;
  // The probe starts with the player that a viewer is waiting for; on a
  // small machine both want the processor, and the probe can wait.
  opt.nice = 10;
  pid_t pid = spawn::Fork(opt);
  if (pid == 0) {
    ProbeStreamVideo(service_id, frequency);
    _exit(0);
  }
  if (pid > 0) State().process_table[SLOT_PROBE] = static_cast<int>(pid);
}

}  // namespace

long TunerConfirmMs() { return kConfirmMs; }

std::string TunerWaitEnv() {
  return "ORVODTV_TUNER_WAIT_MS=" + std::to_string(kConfirmMs + 1000);
}

int LockTuner(DtvData& data, int service_id, int frequency, bool force,
              const std::function<void()>& while_tuning) {
  DaemonState& st = State();
  int result = reply::kOk;
  Json::Value channel;
  bool taken_over = false;

  int multiplex = 0;

  if (data.findChannel(service_id, frequency, channel) != 0) {
    result = reply::kNoChannel;
    goto done;
  }
  multiplex = jsonx::IntAt(channel, "frequency");

  while (st.tuned_channel_id != 0) {
    if (st.tuned_channel_id == service_id && (frequency == 0 || st.tuned_frequency == frequency))
      goto done;  // the running tuner already serves it
    // A channel of the tuned multiplex is in the tuner's hands already: it
    // serves it beside the others, and nothing that runs is disturbed.
    if (TunerLink* link = lock_Link()) {
      if (link->multiplex == multiplex) {
        if (std::find(link->served.begin(), link->served.end(), service_id) != link->served.end())
          goto done;
        if (lock_Serve(*link, service_id)) {
          LOG("tune serves %d beside %d", service_id, static_cast<int>(st.tuned_channel_id));
          link->served.push_back(service_id);
          g_probe = {service_id, frequency, false};
          goto done;
        }
        // Refused: another multiplex on that frequency after all (another
        // PLP), so it is a channel like any other of elsewhere.
      }
    }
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
    lock_ForgetLink();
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
    // The tuner's standard input is our request socket (further services
    // of its multiplex); without one it still serves its first channel.
    lock_ForgetLink();
    int ends[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) ends[0] = ends[1] = -1;
    pid_t spawned = SpawnProgram(tune, {tune, jsonx::StrAt(channel, "title"), channel_id}, ends[1]);
    if (ends[1] >= 0) close(ends[1]);
    if (spawned > 0 && while_tuning) while_tuning();
    int pid = spawned > 0 ? AwaitProgram(spawned,
                                         [service_id, &listened](pid_t p) {
                                           listened = lock_TunerConfirmed(service_id, p);
                                           return listened;
                                         },
                                         t0)
                          : -1;
    if (pid < 1) {
      if (ends[0] >= 0) close(ends[0]);
      result = reply::kTunerFailed;
      goto done;
    }
    g_link.pid = pid;
    g_link.control = ends[0];
    g_link.multiplex = multiplex;
    g_link.served = {service_id};
    st.process_table[SLOT_TUNE] = pid;
    st.tuned_channel_id = service_id;
    st.tuned_frequency = frequency;

    if (listened || lock_AwaitTuner(service_id, pid, t0)) {
      g_probe = {service_id, frequency, true};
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

void StartTunerProbe() {
  const PendingProbe p = g_probe;
  g_probe = PendingProbe();
  const DaemonState& st = State();
  if (p.service_id > 0 && st.process_table[SLOT_TUNE] > 0 &&
      (p.new_tuner || st.process_table[SLOT_PROBE] <= 0))
    lock_ForkProbe(p.service_id, p.frequency);
}

void NoteTunerUser(int slot, int service_id) {
  if (slot < 0 || slot >= SLOT_COUNT) return;
  if (TunerLink* link = lock_Link()) link->users[slot] = service_id;
}

void DropUnusedServices() {
  TunerLink* link = lock_Link();
  if (!link) return;
  const DaemonState& st = State();
  for (size_t i = 1; i < link->served.size();) {
    const int sid = link->served[i];
    bool used = false;
    for (int slot = 0; slot < SLOT_COUNT; ++slot)
      used = used || (link->users[slot] == sid && st.process_table[slot] > 0);
    if (used) {
      ++i;
      continue;
    }
    // Its answer is not waited for: a later request reads past it.
    const std::string ask = "drop " + std::to_string(sid) + "\n";
    if (send(link->control, ask.data(), ask.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(ask.size())) {
      LOG("tune cannot be asked to drop %d", sid);
      return;
    }
    LOG("tune drops %d", sid);
    link->served.erase(link->served.begin() + static_cast<long>(i));
  }
}

int ReleaseTuner() {
  LOG("tune unlock");
  int r = StopChild(SLOT_TUNE);
  lock_Link();  // forgets a tuner that has gone
  return r;
}

}  // namespace orvodtv
