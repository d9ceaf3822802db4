// main_loop: the command socket, the planning of the wait, and the one
// iteration that everything of the main thread runs in.
//
// Where the next wake-up is chosen: PlanWait (below) turns "is a recording
// running", the next event (nextEvent, schedule) and the next repeat
// occurrence (nextRepeatTime) into a select() time-out.  The schedule
// functions take the schedule lock themselves; nothing is held while the
// loop sleeps.
#include "daemon/main/main_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "daemon/core/log.h"
#include "daemon/core/memory.h"
#include "daemon/core/settings.h"
#include "daemon/core/state.h"
#include "daemon/main/signals.h"
#include "daemon/schedule/data.h"
#include "daemon/schedule/readiness.h"
#include "daemon/tuner/child_exits.h"
#include "daemon/tuner/children.h"
#include "daemon/tuner/transition.h"
#include "daemon/tuner/tuner_lock.h"
#include "platform/common/clock.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"

namespace orvodtv {

#define LOG_UNIT "orvodtv"

namespace {

// A client has this long to send its code after connecting.  The HTTP
// thread sends at once; a client that connects and stays silent must not
// hold the loop (and so every other command) forever.
const int kRequestReadTimeoutMs = 2000;

// The log is trimmed to half of this once it reaches it, on every iteration.
const int kLogLineLimit = 1000;

// Creates, binds and listens on the command socket; -1 after one log line.
int OpenCommandSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG("%s (%d): Can't establish socket.", LOG_UNIT, __LINE__);
    return -1;
  }
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    // A cut path would bind somewhere else than where clients connect.
    LOG("%s (%d): Can't bind the socket: path of %zu bytes is longer than the %zu a socket "
        "address holds: %s",
        LOG_UNIT, __LINE__, path.size(), sizeof addr.sun_path - 1, path.c_str());
    close(fd);
    return -1;
  }
  memcpy(addr.sun_path, path.data(), path.size());
  unlink(path.c_str());
  // Created owner-only from the start, so that no other user can connect in
  // the moment between bind and chmod.
  mode_t old_mask = umask(0177);
  int rc = bind(fd, reinterpret_cast<struct sockaddr*>(&addr),
                static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size()));
  int err = errno;
  umask(old_mask);
  if (rc < 0) {
    LOG("%s (%d): Can't bind the socket.", LOG_UNIT, __LINE__);
    LOG("bind %s: %s", path.c_str(), strerror(err));
    close(fd);
    return -1;
  }
  if (listen(fd, 1) < 0) {
    LOG("%s (%d): Can't listen the socket.", LOG_UNIT, __LINE__);
    close(fd);
    unlink(path.c_str());
    return -1;
  }
  if (chmod(path.c_str(), S_IRUSR | S_IWUSR) < 0) {
    LOG("%s (%d): Can't change mode on the socket file.", LOG_UNIT, __LINE__);
    close(fd);
    unlink(path.c_str());
    return -1;
  }
  return fd;
}

// Reads the request once (at most COMMAND_MESSAGE_SIZE bytes).  A signal
// arriving meanwhile does not lose the command; a silent client gives up
// after kRequestReadTimeoutMs.  The byte count, or -1.
ssize_t ReadRequest(int fd, char* buf) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  struct pollfd p = {fd, POLLIN, 0};
  for (;;) {
    struct timespec cur;
    clock_gettime(CLOCK_MONOTONIC, &cur);
    long elapsed = (cur.tv_sec - start.tv_sec) * 1000 + (cur.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= kRequestReadTimeoutMs) return -1;
    int n = poll(&p, 1, static_cast<int>(kRequestReadTimeoutMs - elapsed));
    if (n > 0) break;
    if (n == 0 || errno != EINTR) return -1;
  }
  for (;;) {
    ssize_t n = read(fd, buf, COMMAND_MESSAGE_SIZE);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One command connection: accept, read the code, run it, answer 32 bytes.
void ServeConnection(DtvData& data, int listen_fd) {
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    LogError("socket accept error", 1);
    return;
  }
  char request[COMMAND_MESSAGE_SIZE + 1] = {};
  ssize_t n = ReadRequest(fd, request);
  if (n < 0) {
    LogError("socket read error", 1);
    close(fd);
    return;
  }
  request[n] = '\0';
  int result = RunTransition(data, ParseCommandCode(request));
  char reply[COMMAND_MESSAGE_SIZE] = {};
  snprintf(reply, sizeof reply, "%d", result);
  if (!WriteAll(fd, reply, sizeof reply)) LogError("socket write error", 1);
  close(fd);
}

// The time-out for a wait of `seconds` whole seconds counted from the second
// `now` was read in.  The clock seam shifts by whole seconds, so the real
// clock's fraction is the seam's fraction too.
// A due event's fixed retry wait stays whole.
struct timeval WaitUntilSecond(int64_t seconds, bool whole, long second_gone_ns) {
  struct timeval tv = {static_cast<time_t>(seconds), 0};
  if (seconds < 1 || whole) return tv;
  long us = second_gone_ns / 1000;
  tv.tv_sec = static_cast<time_t>(seconds - 1);
  tv.tv_usec = 1000000 - us;
  if (tv.tv_usec >= 1000000) {
    tv.tv_sec += 1;
    tv.tv_usec -= 1000000;
  }
  return tv;
}

// The due event's command, if it is still due when the time-out fires.
void FireDueEvent(DtvData& data, int chosen_command, int pre_recording) {
  LOG("It's time to send event command (%d)", chosen_command);
  Json::Value event;
  if (!data.nextEvent(event)) return;
  if (ClockNow() >= jsonx::Int64At(event, "start_time") - pre_recording)
    RunTransition(data, jsonx::IntAt(event, "command"));
}

void ReleaseIdleTuner() {
  DaemonState& s = State();
  if (s.switching != SWITCH_NONE) return;
  if (s.process_table[SLOT_STREAM] < 1 && s.process_table[SLOT_RECORD] < 1 &&
      s.process_table[SLOT_LIVEHTTPSTREAM] < 1 && s.process_table[SLOT_TUNE] > 0)
    ReleaseTuner();
}

// Every child gets SIGINT; they are not waited for (the daemon is ending).
void InterruptChildren() {
  DaemonState& s = State();
  for (int i = 0; i < SLOT_COUNT; ++i) {
    int pid = s.process_table[i];
    if (pid > 0) kill(pid, SIGINT);
  }
}

}  // namespace

int64_t PlanWait(bool recording, bool has_event, int64_t event_start, int64_t next_repeat,
                 int64_t now, int pre_recording) {
  if (recording || !has_event) {
    LOG("daemon sleep: forever, because on recording or no event");
    return -1;
  }
  if (event_start < now + pre_recording) {
    LOG("daemon sleep: 5 sec, then active the event");
    return 5;
  }
  // A lead longer than the time left before a repeat occurrence gives a
  // negative time; waiting at least a second keeps the loop from spinning.
  if (next_repeat > 0 && next_repeat < event_start) {
    int64_t wait = next_repeat - now - pre_recording;
    if (wait < 1) wait = 1;
    LOG("daemon sleep: %lld sec, then active repeat schedule", static_cast<long long>(wait));
    return wait;
  }
  int64_t wait = event_start - now - pre_recording;
  if (wait < 1) wait = 1;
  LOG("daemon sleep: %lld sec, then active some event", static_cast<long long>(wait));
  return wait;
}

void RunMainLoop() {
  const std::string socket_path = paths::SocketFile();
  int listen_fd = OpenCommandSocket(socket_path);
  if (listen_fd < 0) return;
  int wake_fd = WakePipeReadFd();
  RegisterChildExitHandler();

  DtvData data;
  RefreshScanReadiness(data);
  RefreshChannelReadiness(data);
  RefreshScheduleReadiness(data);
  data.ensureUpdateEvent();

  for (;;) {
    if (terminate_requested.load()) {
      InterruptChildren();
      LOG("Recivied terminal signal");
      close(listen_fd);
      unlink(socket_path.c_str());
      return;
    }

    RefreshScheduleReadiness(data);
    int pre_recording = LoadRecordSettings().pre_recording;
    int64_t now = ClockNow();
    // The part of the current second already gone when `now` was read: the
    // wait ends on the due second itself, not up to a second after it.
    struct timespec read_at;
    clock_gettime(CLOCK_REALTIME, &read_at);
    uint32_t state = State().state;
    LOG("Now state:[%d]", static_cast<int>(state));
    int64_t next_repeat = data.nextRepeatTime();
    LOG("next_repeat_time:%lld", static_cast<long long>(next_repeat));

    bool recording = (state & STATE_RECORDING) != 0;
    Json::Value event;
    bool has_event = !recording && data.nextEvent(event);
    int64_t wait = PlanWait(recording, has_event, jsonx::Int64At(event, "start_time"),
                            next_repeat, now, pre_recording);

    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listen_fd, &readable);
    if (wake_fd >= 0) FD_SET(wake_fd, &readable);
    const bool due = has_event && jsonx::Int64At(event, "start_time") < now + pre_recording;
    struct timeval tv = WaitUntilSecond(wait, due, read_at.tv_nsec);
    int n = select((listen_fd > wake_fd ? listen_fd : wake_fd) + 1, &readable, nullptr, nullptr,
                   wait < 0 ? nullptr : &tv);

    if (n < 0 || (wake_fd >= 0 && FD_ISSET(wake_fd, &readable))) {
      WakePipeDrain();
      ReapChildren();
    } else if (n == 0) {
      FireDueEvent(data, jsonx::IntAt(event, "command"), pre_recording);
    } else if (FD_ISSET(listen_fd, &readable)) {
      ServeConnection(data, listen_fd);
    }

    ReleaseIdleTuner();
    TrimLog(paths::LogFile(), kLogLineLimit);
    // Work just ended (a scan, a guide update, a stream): the idle daemon
    // should not keep the pages it needed.
    if (state != STATE_IDLE && State().state == STATE_IDLE) MemoryGiveBack();
  }
}

}  // namespace orvodtv
