// live_cgi: the relay from the tuner's stream to the page (see live_cgi.h).
#include "cgi/live/live_cgi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "cgi/common/cgi_origin.h"
#include "cgi/dtv/dtv_guard.h"
#include "cgi/live/live_relay.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "platform/common/spawn.h"
#include "platform/common/vocabulary.h"
#include "platform/web/dtvrpc.h"
#include "platform/web/webman.h"

namespace {

const char kUnit[] = "live_cgi";
constexpr int kLineOrigin = 1;
// The tuner serves the channel it holds on this address, port = service id.
const char kTunerAddress[] = "127.0.0.126";
constexpr size_t kPacket = 188;
// The PMT repeats every 100 ms on the virtual adapter and within 500 ms on
// the air; a stream that shows none in this time is not one to relay.
constexpr int kPmtWaitMs = 5000;
// How often the stream settings and the tuner's port are looked at while
// the daemon tunes.
constexpr int kRetryMs = 40;

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point until) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// Connected to the tuner's port for `service_id`, the request sent and the
// answer's header read; -1 when nothing serves there.
int OpenTuner(int service_id) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(service_id));
  inet_pton(AF_INET, kTunerAddress, &a.sin_addr);
  const char req[] = "GET / HTTP/1.0\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      write(fd, req, sizeof req - 1) != static_cast<ssize_t>(sizeof req - 1)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads what is there within `ms`: >0 bytes, 0 at the end, -1 on time-out or error.
ssize_t ReadSome(int fd, uint8_t* buf, size_t size, int ms) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  ssize_t n;
  do n = read(fd, buf, size); while (n < 0 && errno == EINTR);
  return n;
}

// Writes all of it unless the reader takes nothing for `ms` or has gone.
// `fd` must be non-blocking: a pipe that polls writable has room for a
// page, and a blocking write of more would wait for the reader for ever,
// past the stall check.
bool WriteAll(int fd, const uint8_t* buf, size_t size, int ms) {
  while (size) {
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    ssize_t n = write(fd, buf, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
void SetBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

// The encoder for the browser: ffmpeg reading the tuner's stream from our
// pipe and writing to the viewer itself.
struct Encoder {
  pid_t pid = -1;
  int in = -1;  // our end of its input, non-blocking
};

// The encoder writes to the viewer and dies with it (SIGPIPE); every
// signal goes back to its default, since the relay stops it with SIGTERM
// and waits, and an ignored one would hold the relay for ever.  It writes
// to the web server itself and may block there (its stall shows to us as
// its input filling up): our shared output must block while it runs.
bool StartEncoder(const std::vector<std::string>& args, Encoder* e) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return false;
  SetBlocking(1);
  spawn::Options opt;
  opt.in = pipefd[0];
  opt.out = opt.err = spawn::kKeep;
  opt.close_others = false;
  e->pid = spawn::Start("/usr/bin/ffmpeg", args, opt);
  close(pipefd[0]);
  if (e->pid < 0) {
    close(pipefd[1]);
    return false;
  }
  e->in = pipefd[1];
  SetNonBlocking(e->in);
  return true;
}

void EndEncoder(Encoder* e) {
  if (e->in >= 0) close(e->in);
  if (e->pid > 0) {
    kill(e->pid, SIGTERM);
    waitpid(e->pid, nullptr, 0);
  }
  *e = Encoder();
}

// The tuner's HTTP answer header is skipped; `data` keeps what follows it.
bool SkipHeader(int fd, std::vector<uint8_t>* data, Clock::time_point until) {
  uint8_t buf[4096];
  std::string head;
  while (MsLeft(until) > 0) {
    ssize_t n = ReadSome(fd, buf, sizeof buf, MsLeft(until));
    if (n <= 0) return false;
    head.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      if (head.compare(0, 5, "HTTP/") == 0 && head.find(" 200") > head.find('\n')) return false;
      data->assign(head.begin() + static_cast<long>(end) + 4, head.end());
      return true;
    }
    if (head.size() > 16384) return false;
  }
  return false;
}

// Reads on until the service's PMT has come; every byte read is kept for
// the viewer.  Packets are looked at from the first sync byte on.
bool AwaitPmt(int fd, live::PmtWatch* watch, std::vector<uint8_t>* data, Clock::time_point until) {
  size_t pos = 0;
  uint8_t buf[16384];
  for (;;) {
    while (pos < data->size() && (*data)[pos] != 0x47) ++pos;
    for (; pos + kPacket <= data->size(); pos += kPacket)
      if (watch->Feed(data->data() + pos)) return true;
    if (MsLeft(until) == 0) return false;
    ssize_t n = ReadSome(fd, buf, sizeof buf, MsLeft(until));
    if (n <= 0) return false;
    data->insert(data->end(), buf, buf + n);
  }
}

// The system's settings directory, whose lock stands for its viewers:
// every relay can open it, the web server's user included, who may create
// nothing in the system's run directory; and it is the system's, not the
// program file's, which several systems may share.
int OpenViewerLock() { return open(paths::EtcDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Holds a shared lock for as long as this viewer watches; the idle check
// takes it exclusively to know that nobody does.
int ViewerLock() {
  int fd = OpenViewerLock();
  if (fd >= 0) flock(fd, LOCK_SH);
  return fd;
}

// Whether the media application's segmented stream runs: a stop ends every
// stream, and that one is not the page's to end.
bool MediaApplicationStreams() {
  Json::Value st;
  ORVODTVRpcRequest("action=dtv_status", st);
  return jsonx::IntAt(st, "livehttpstream_process", 0) > 0;
}

// After the last viewer: a detached child waits, and stops the stream when
// still nobody watches.  It lets go of the response and is not the web
// server's child, or the web server would wait for it.
void StopWhenIdle(int viewer_lock) {
  spawn::Options opt;
  opt.close_others = false;
  opt.signals = spawn::Signals::kKeep;
  opt.group = spawn::Group::kDetached;
  if (spawn::Fork(opt) != 0) {
    if (viewer_lock >= 0) close(viewer_lock);
    return;
  }
  // Our own hold goes only now, so the check below never sees a moment
  // without it while the relay ends.
  if (viewer_lock >= 0) close(viewer_lock);
  sleep(LiveCGI::kIdleSeconds);
  int fd = OpenViewerLock();
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && !MediaApplicationStreams()) {
    Json::Value reply;
    ORVODTVRpcRequest("action=broadcast_stop", reply);
  }
  _exit(0);
}

// The web server ends a program whose viewer has closed the connection
// with SIGTERM.  Dying of it would skip the idle check, and the tuner would
// stream to nobody until someone stopped it by hand: the signal only
// interrupts the wait at hand (no SA_RESTART), and the relay ends as for
// any viewer that went.
volatile sig_atomic_t g_terminated = 0;

void OnTerm(int) { g_terminated = 1; }

void EndOnTerm() {
  struct sigaction sa = {};
  sa.sa_handler = OnTerm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
}

// Whether the web server has let go of this response (the viewer went).
bool ViewerGone() {
  if (g_terminated) return true;
  pollfd p = {1, 0, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP));
}

// The tuner's connection for the channel the stream settings name, once
// they name `sid`@`frequency` and the tuner serves it; -1 when that does not
// come about by `until` or the viewer goes first.  The page asks while the
// daemon still tunes, so the stream starts the moment the tuner has it.
int AwaitTuner(long long sid, long long frequency, Clock::time_point until) {
  for (;;) {
    Json::Value stream;
    WebUtils::LoadJsonFile(stream, paths::StreamConfFile());
    if (jsonx::Int64At(stream, "channel_id", 0) == sid &&
        (frequency == 0 || jsonx::Int64At(stream, "frequency", 0) == frequency)) {
      int fd = OpenTuner(static_cast<int>(sid));
      if (fd >= 0) return fd;
    }
    if (MsLeft(until) == 0 || ViewerGone()) return -1;
    usleep(kRetryMs * 1000);
  }
}

}  // namespace

bool LiveCGI::Process() {
  // A page of another site could keep a stream running through a viewer's
  // login, or end it for everyone once it lets go.
  if (CgiForeignRead(kUnit)) {
    SetError(reply_json, "dtv", "error_origin", kLineOrigin);
    return false;
  }
  EndOnTerm();
  int tuner = -1;
  int service_id = 0;
  long long sid = 0, frequency = 0;
  const std::string channel = web_.In("channel", "");
  // A viewer counts from its request on: a stream the daemon starts for it
  // while it waits is not one that nobody watches.
  const int viewer_lock = ViewerLock();
  bool waited = false;
  if (!channel.empty()) {
    if (DtvSplitChannel(channel, &sid, &frequency) && sid > 0 && sid < 65536) {
      service_id = static_cast<int>(sid);
      tuner = AwaitTuner(sid, frequency, Clock::now() + std::chrono::seconds(kStartSeconds));
      waited = true;
    }
  } else {
    // Without a channel: the one streamed now, if any.
    Json::Value stream;
    WebUtils::LoadJsonFile(stream, paths::StreamConfFile());
    service_id = jsonx::IntAt(stream, "channel_id", 0);
    Json::Value st;
    ORVODTVRpcRequest("action=dtv_status", st);
    if (service_id > 0 && service_id < 65536 && jsonx::IntAt(st, "stream_process", 0) > 0)
      tuner = OpenTuner(service_id);
  }
  if (tuner < 0) {
    // The daemon may still start the stream asked for, and the viewer may
    // have gone meanwhile (the web server tells a silent relay nothing): a
    // stream nobody watches is not left running.
    if (waited) StopWhenIdle(viewer_lock);
    reply_json["errno"] = reply::kNoStream;
    return false;
  }
  signal(SIGPIPE, SIG_IGN);
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kPmtWaitMs);
  std::vector<uint8_t> data;
  live::PmtWatch watch(service_id);
  if (!SkipHeader(tuner, &data, until) || !AwaitPmt(tuner, &watch, &data, until)) {
    close(tuner);
    reply_json["errno"] = reply::kNoStream;
    return false;
  }
  const live::Codecs codecs = watch.codecs();
  const bool as_is = live::PassesUntouched(codecs);
  CgiLog(kUnit, __LINE__, "relay of service %d: video 0x%02x audio 0x%02x %s", service_id,
         codecs.video_type, codecs.audio_type, as_is ? "as it is" : "through ffmpeg");

  answered_ = true;
  const char head[] =
      "Content-Type: video/mp2t\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n";
  const int stall_ms = kStallSeconds * 1000;
  SetNonBlocking(1);
  bool ok = WriteAll(1, reinterpret_cast<const uint8_t*>(head), sizeof head - 1, stall_ms);

  int out = 1;
  Encoder encoder;
  if (ok && !as_is) {
    ok = StartEncoder(live::TranscodeArgs(codecs), &encoder);
    out = encoder.in;
  }
  // The stream as it comes; it ends with the tuner's stream (stopped or
  // switched), a viewer gone or stalled, or the encoder gone.
  if (ok) ok = WriteAll(out, data.data(), data.size(), stall_ms);
  uint8_t buf[65536];
  while (ok && !g_terminated) {
    ssize_t n = ReadSome(tuner, buf, sizeof buf, stall_ms);
    if (n <= 0) break;
    ok = WriteAll(out, buf, static_cast<size_t>(n), stall_ms);
  }
  close(tuner);
  EndEncoder(&encoder);
  StopWhenIdle(viewer_lock);
  return true;
}
