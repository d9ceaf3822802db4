// orvodvbepg -d none -a 1: the guide grabber.
//
// For each multiplex of the channel list: tunes, collects the broadcast's
// EIT present/following and schedule of the transport stream until every
// table is complete or the multiplex's deadline passes, then writes one
// guide file per listed channel of that multiplex into the guide directory,
// "epg.<sid>@<frequency>" after the list's own service id and frequency,
// holding {"unique_id", "eventdata"}: the events in start order, those that
// ended before now left out ("now" from the clock seam, so
// ORVODTV_CLOCK_OFFSET shifts it here too).  Each file is replaced whole;
// a multiplex without lock, or a channel without events, keeps its
// previous files.  A stop (SIGINT) ends it at once.
//
// "-d" names where debugging output goes ("none") and "-a" which channels to
// grab (1: all of the list); both are accepted as the daemon passes them.
// Receives from the virtual adapter when its definition is installed, else
// from the stick (adapter 0) through libdvbv5; the deadline per multiplex is
// the receiver setting "guide_seconds_per_multiplex", on the virtual adapter
// its "guide_ms_per_multiplex" but at least 10 s; a capture multiplex is
// read once through however long that takes at its rate.
//
// Each channel's guide keeps the 4,096 events nearest in time (those not
// yet ended, earliest first); later ones are dropped as they arrive, so a
// broadcaster's schedule of any size costs bounded memory here and in every
// reader of the guide file.
//
// Broadcasters send the guide of other multiplexes too (EIT other): a
// multiplex whose channels all got a complete guide that way from those
// received before it is not tuned (receiver setting "guide_eit_other",
// default true).
//
// A multiplex whose tuning fails with a device error is skipped and the
// others are received; what happened on each multiplex goes to the guide
// log, replaced by every update.
//
// Events sent in several languages keep the texts of the language chosen in
// "guide.conf" ({"language": "<ISO 639-2>"}), else the first sent.  A
// channel whose texts come compressed (character table 0x1F) is noted once
// per run in the daemon's log, since its stderr goes nowhere.
//
// Exit status: 0 done, 1 failed, 2 stopped, 3 usage, 4 done but some
// multiplexes failed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/common/clock.h"
#include "platform/common/fileio.h"
#include "platform/common/paths.h"
#include "receiver/dvb/jobs.h"
#include "receiver/dvb/signal.h"
#include "receiver/open_frontend.h"
#include "receiver/virtual/adapter.h"
#include "receiver/virtual/proc.h"

namespace {

// The daemon takes a grabber that ends within its first second for one
// that failed to start.
constexpr int kShortestRunMs = 1200;
constexpr int kVirtualDeadlineMs = 10000;

FILE* g_log = nullptr;

void Log(const std::string& line) {
  fprintf(stderr, "orvodvbepg: %s\n", line.c_str());
  if (g_log) {
    fprintf(g_log, "%s\n", line.c_str());
    fflush(g_log);
  }
}

int Failed(const std::string& msg) {
  Log(msg);
  return 1;
}

// One line appended to the daemon's log, in its format, in one write.
void Note(const std::string& what) {
  char when[64];
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  if (strftime(when, sizeof when, "%x %X", &tm) == 0) when[0] = '\0';
  std::string line = std::string(when) + " [orvodvbepg:" + std::to_string(__LINE__) + "]: " + what + "\n";
  int fd = open(paths::LogFile().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

}  // namespace

// The guide directory, made ours before anything is written into it.  The
// grabber runs as root: a link or a foreign directory planted under the
// guide's name would have it write wherever that points.  A link or any
// other file there is removed (never followed); a directory that is not
// ours is refused.
static bool OwnGuideDir(const std::string& dir, std::string* err) {
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && unlink(dir.c_str()) != 0) {
    *err = "cannot remove " + dir + ", which is no directory";
    return false;
  }
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *err = "cannot create " + dir;
    return false;
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() && fchmod(fd, 0755) == 0;
  if (fd >= 0) close(fd);
  if (!ok) *err = "the guide directory " + dir + " is not the grabber's own: not used";
  return ok;
}

int main(int argc, char** argv) {
  if (!vproc::InitSignals()) return 1;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i < argc; ++i) {
    if ((!strcmp(argv[i], "-d") || !strcmp(argv[i], "-a")) && i + 1 < argc) {
      ++i;
    } else {
      fprintf(stderr, "usage: orvodvbepg -d none -a 1\n");
      return 3;
    }
  }
  {
    std::string path = paths::GuideLogFile();
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
    g_log = fopen(path.c_str(), "we");
  }
  if (!vdvb::FrontendPresent()) return Failed("no DVB-T adapter");
  dvb::ReceiverSettings settings = dvb::LoadReceiverSettings();
  dvb::GuideJob job;
  job.log = Log;
  job.options.lock_deadline = std::chrono::milliseconds(settings.lock_ms);
  job.options.lock_deadline_t2 = std::chrono::milliseconds(settings.lock_t2_ms);
  job.options.tables_deadline = std::chrono::seconds(settings.guide_seconds_per_multiplex);
  job.use_other = settings.guide_eit_other;
  job.options.language = dvb::LoadGuideLanguage();
  job.note = Note;

  std::string err;
  receiver::FrontendChoice chosen;
  std::unique_ptr<dvb::Frontend> fe = receiver::OpenFrontend(0, &err, &chosen);
  if (!fe) return Failed(err);
  // The grabber ends as soon as the tables are complete; the deadline is
  // only for tables that never come, and a loaded machine needs room.
  if (chosen.is_virtual)
    job.options.tables_deadline = std::chrono::milliseconds(
        std::max(chosen.definition.guide_ms_per_multiplex, kVirtualDeadlineMs));
  if (!fileio::ReadFile(paths::ChannelsFile(), job.channel_list))
    return Failed("cannot read the channel list " + paths::ChannelsFile());
  job.guide_dir = paths::GuideDir();
  mkdir(paths::EtcDir().c_str(), 0755);
  if (!OwnGuideDir(job.guide_dir, &err)) return Failed(err);
  job.now = ClockNow();
  dvb::SignalReporter signal("orvodvbepg");
  job.options.signal = &signal;
  job.options.stop = [] { return vproc::StopRequested(); };

  if (!fe->Describe().empty()) Log("tuner " + fe->Describe());
  int files = 0, failed = 0;
  dvb::JobStatus st = dvb::RunGuide(*fe, job, &files, &err, &failed);
  if (st == dvb::kJobStopped) {
    // A stop must end us at once: the virtual broadcaster may be laying
    // out a week of guide in its worker, which its destructor would wait
    // for.  _exit, not a return: exit's clean-up would run beside that
    // worker, and the frontend is left to the kernel on purpose.
    fflush(nullptr);
    _exit(2);
  }
  if (st == dvb::kJobFailed) return Failed(err);
  int ran = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started).count());
  if (ran < kShortestRunMs && vproc::SleepUnlessStopped(kShortestRunMs - ran)) return 2;
  Log(std::to_string(files) + " guide files written" +
      (failed ? ", " + std::to_string(failed) + " multiplexes failed" : ""));
  return failed ? 4 : 0;
}
