// tune TITLE: takes the tuner, tunes the channel called TITLE in the channel
// list and serves its transport stream over HTTP on 127.0.0.126, port = the
// channel's service id, until SIGINT.
//
// With the virtual adapter installed the channel's generated stream is looped
// at its real rate; with a real frontend VLC's DVB-T input receives it.  In
// both cases Debian's VLC serves the stream, so the socket listing names vlc,
// and it runs as the player user; tune stays its parent and passes a stop on.
//
// Exit status: 0 after a stop, 1 when the channel cannot be served or VLC
// ended by itself, 2 on a usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/common/fileio.h"
#include "platform/common/paths.h"
#include "platform/virtual/adapter.h"
#include "platform/virtual/proc.h"
#include "platform/virtual/streamcache.h"
#include "platform/virtual/tuning.h"
#include "platform/virtual/vlc.h"

namespace {

int Fail(const std::string& msg) {
  fprintf(stderr, "tune: %s\n", msg.c_str());
  // A stop that came while we prepared is a stop, not a failure.
  return vproc::StopRequested() ? 0 : 1;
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

  // With the virtual adapter a looping ffmpeg feeds VLC through a pipe.
  pid_t looper = -1;
  int vlc_stdin = -1;
  std::vector<std::string> args;
  if (vdvb::AdapterInstalled()) {
    vdvb::Adapter adapter;
    if (!vdvb::LoadAdapter(&adapter, &err)) return Fail(err);
    const vdvb::Multiplex* mux = adapter.FindMultiplex(ch.frequency);
    const vdvb::Service* svc = adapter.FindService(ch.service_id, ch.frequency);
    if (!mux || !svc)
      return Fail("no signal for service " + std::to_string(ch.service_id) + " on " +
                  std::to_string(ch.frequency) + " Hz");
    std::string stream;
    if (!vdvb::EnsureStream(adapter, *mux, *svc, &stream, &err)) return Fail(err);
    if (vproc::StopRequested()) return 0;
    // The file goes to the looper as an open descriptor: the cache may sit
    // where the player user cannot reach, and /dev/fd/3 still reopens it.
    int input_fd = open(stream.c_str(), O_RDONLY | O_CLOEXEC);
    if (input_fd < 0) return Fail("cannot open " + stream);
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return Fail("cannot make a pipe");
    vproc::SpawnOptions lo;
    lo.stdout_fd = pipefd[1];
    lo.stderr_fd = 2;
    lo.fds.push_back({input_fd, 3});
    lo.env = vproc::HelperEnv(&as);
    vproc::Identity looper_as = as;
    looper_as.bind_low_ports = false;  // it listens nowhere
    lo.as = &looper_as;
    looper = vproc::Spawn(vdvb::LoopArgs(adapter, *svc, "/dev/fd/3"), lo, &err);
    close(input_fd);
    close(pipefd[1]);
    if (looper < 0) {
      close(pipefd[0]);
      return Fail(err);
    }
    vlc_stdin = pipefd[0];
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
  // The looper ends with its reader; a stop makes sure of it.
  if (looper > 0) vproc::Supervise(looper, 0, -1, nullptr, 1000);
  return status;
}
