// tune TITLE: takes the tuner, tunes the channel called TITLE in the channel
// list and serves its transport stream over HTTP on 127.0.0.126, port = the
// channel's service id, until SIGINT.
//
// With the virtual adapter installed tune receives the channel's multiplex
// from the virtual frontend (generated or a capture) and feeds it to VLC,
// which picks the channel's program out of it as it does on a real tuner;
// with a real frontend VLC's DVB-T input receives it.  In both cases Debian's
// VLC serves the stream, so the socket listing names vlc, and it runs as the
// player user; tune stays its parent and passes a stop on.
//
// Exit status: 0 after a stop, 1 when the channel cannot be served or VLC
// ended by itself, 2 on a usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/psi.h>

#include "platform/common/fileio.h"
#include "platform/common/paths.h"
#include "receiver/virtual/adapter.h"
#include "receiver/virtual/proc.h"
#include "receiver/virtual/tuning.h"
#include "receiver/virtual/virtual_frontend.h"
#include "receiver/virtual/vlc.h"

namespace {

int Fail(const std::string& msg) {
  fprintf(stderr, "tune: %s\n", msg.c_str());
  // A stop that came while we prepared is a stop, not a failure.
  return vproc::StopRequested() ? 0 : 1;
}

// The frontend's tuning parameters from a channel list line: the frequency
// is what the virtual adapter tunes by; the rest is passed on as written.
dvb::TuneParams ParamsOf(const vdvb::ChannelLine& ch) {
  dvb::TuneParams p;
  p.frequency = ch.frequency;
  const std::vector<std::string>& f = ch.fields;
  if (f.size() >= 13) {
    p.inversion = f[2];
    p.fec_hp = f[4];
    p.fec_lp = f[5];
    p.modulation = f[6];
    p.transmission = f[7];
    p.guard = f[8];
    p.hierarchy = f[9];
  }
  return p;
}

// Reads the multiplex until its PAT has come (at most `deadline`), keeping
// every packet read for VLC.  1 when the PAT lists `service_id`, 0 when it
// does not, -1 when no PAT came.
int FindService(dvb::Frontend* fe, int service_id, std::chrono::milliseconds deadline,
                std::vector<uint8_t>* kept) {
  struct Seen {
    int found = -1;
    int sid;
  } seen;
  seen.sid = service_id;
  dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
  if (!h) return -1;
  dvbpsi_pat_attach(
      h,
      [](void* data, dvbpsi_pat_t* pat) {
        Seen* s = static_cast<Seen*>(data);
        s->found = 0;
        for (dvbpsi_pat_program_t* p = pat->p_first_program; p; p = p->p_next)
          if (p->i_number == s->sid) s->found = 1;
        dvbpsi_pat_delete(pat);
      },
      &seen);
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<uint8_t> buf(188 * 64);
  while (seen.found < 0 && std::chrono::steady_clock::now() < until && !vproc::StopRequested()) {
    int n = fe->ReadPackets(buf.data(), 64, std::chrono::milliseconds(100));
    if (n < 0) break;
    for (int i = 0; i < n; ++i) {
      uint8_t* p = buf.data() + i * 188;
      if (((p[1] & 0x1f) << 8 | p[2]) == 0) dvbpsi_packet_push(h, p);
    }
    kept->insert(kept->end(), buf.begin(), buf.begin() + n * 188);
  }
  dvbpsi_pat_detach(h);
  dvbpsi_delete(h);
  return seen.found;
}

// Moves the multiplex from the frontend into VLC's input until VLC stops
// reading (it ended) or `stop` is set.  Packets go out as they come, so the
// first tables and key frame reach VLC at once.
bool WriteAll(int fd, const uint8_t* p, size_t len) {
  size_t off = 0;
  while (off < len) {
    ssize_t w = write(fd, p + off, len - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

void Feed(dvb::Frontend* fe, int fd, std::vector<uint8_t> first, const std::atomic<bool>* stop) {
  if (!WriteAll(fd, first.data(), first.size())) return;
  std::vector<uint8_t> buf(188 * 64);
  while (!stop->load()) {
    int n = fe->ReadPackets(buf.data(), 64, std::chrono::milliseconds(200));
    if (n < 0 || !WriteAll(fd, buf.data(), static_cast<size_t>(n) * 188)) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!vproc::InitSignals()) return Fail("cannot set up signal handling");
  if (argc != 2 || !*argv[1]) {
    fprintf(stderr, "usage: tune TITLE\n");
    return 2;
  }
  const std::string title = argv[1];

  std::string list;
  if (!fileio::ReadFile(paths::ChannelsFile(), list))
    return Fail("cannot read the channel list " + paths::ChannelsFile());
  vdvb::ChannelLine ch;
  if (!vdvb::FindChannelByTitle(list, title, &ch)) return Fail("no channel \"" + title + "\"");
  if (ch.service_id < 1 || ch.service_id > 65535) return Fail("bad service id for \"" + title + "\"");
  if (!vdvb::FrontendPresent()) return Fail("no DVB-T adapter");

  vproc::Identity as;
  std::string err;
  if (!vproc::PlayerIdentity(&as, &err)) return Fail(err);
  // Service ids below 1024 are privileged ports.
  as.bind_low_ports = ch.service_id < 1024;

  // With the virtual adapter tune itself receives and feeds VLC through a pipe.
  std::unique_ptr<dvb::Frontend> fe;
  std::vector<uint8_t> first;  // what was read before VLC ran
  int vlc_stdin = -1, feed_fd = -1;
  std::vector<std::string> args;
  if (vdvb::AdapterInstalled()) {
    fe = vdvb::OpenVirtualFrontend(&err);
    if (!fe) return Fail(err);
    if (fe->Tune(ParamsOf(ch), std::chrono::milliseconds(3000)) != dvb::TuneResult::kLocked)
      return Fail(fe->Error().empty() ? "no signal on " + std::to_string(ch.frequency) + " Hz"
                                      : fe->Error());
    // A channel its multiplex does not carry (any more) is refused at once,
    // rather than served as an empty stream.
    int found = FindService(fe.get(), ch.service_id, std::chrono::milliseconds(3000), &first);
    if (vproc::StopRequested()) return 0;
    if (found < 0) return Fail("no PAT on " + std::to_string(ch.frequency) + " Hz");
    if (found == 0)
      return Fail("service " + std::to_string(ch.service_id) + " is not broadcast on " +
                  std::to_string(ch.frequency) + " Hz");
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return Fail("cannot make a pipe");
    vlc_stdin = pipefd[0];
    feed_fd = pipefd[1];
    args = vdvb::TuneVirtualArgs(ch.service_id);
  } else {
    // The player user reaches the DVB device nodes through their group.
    struct stat st;
    if (stat(paths::DvbFrontend(0, 0).c_str(), &st) == 0 && st.st_gid != 0)
      as.groups.push_back(st.st_gid);
    args = vdvb::TuneDvbArgs(ch, 0);
  }

  vproc::SpawnOptions opt;
  opt.as = &as;
  opt.stdin_fd = vlc_stdin;
  opt.stderr_fd = 2;
  opt.env = vproc::HelperEnv(&as);
  pid_t pid = vproc::Spawn(args, opt, &err);
  if (vlc_stdin >= 0) close(vlc_stdin);
  std::atomic<bool> stop(false);
  std::thread feeder;
  if (pid > 0 && fe) feeder = std::thread(Feed, fe.get(), feed_fd, std::move(first), &stop);
  int status = 1;
  if (pid < 0) {
    fprintf(stderr, "tune: %s\n", err.c_str());
  } else {
    vproc::Outcome o = vproc::Supervise(pid, -1, -1);
    if (o.how == vproc::End::kStopped)
      status = 0;
    else
      fprintf(stderr, "tune: vlc ended by itself (status %d)\n", o.status);
  }
  // VLC is gone: its end of the pipe is closed, so the feeder's next write
  // fails; the flag covers a feeder waiting for packets.
  stop = true;
  if (feeder.joinable()) feeder.join();
  if (feed_fd >= 0) close(feed_fd);
  return status;
}
