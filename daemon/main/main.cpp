// orvodtv: the program entry - the command line (start, stop, restart), the
// start-up sequence up to the main loop, and the shutdown after it.
//
// stop and restart are short runs of the same program that act on the
// running daemon only through its pid file and signals (kill(2), no shell).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "daemon/api/dispatch.h"
#include "daemon/api/http.h"
#include "daemon/core/log.h"
#include "daemon/core/memory.h"
#include "daemon/core/state.h"
#include "daemon/main/daemonize.h"
#include "daemon/main/main_loop.h"
#include "daemon/main/signals.h"
#include "daemon/main/startup.h"
#include "platform/common/paths.h"

#define LOG_UNIT "orvodtv"

namespace orvodtv {
namespace {

const char kPidName[] = "orvodtv";

// The start-up clean-up and the stop wait give children and the daemon
// this long to end after their signal.
const unsigned kGraceSeconds = 2;

std::string ProgramName(const char* argv0) {
  std::string word = argv0 ? argv0 : "orvodtv";
  size_t slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

// SIGTERM, a grace period, and SIGKILL if the daemon is still there.
// True when it ended on SIGTERM.
bool TerminateDaemon(pid_t pid) {
  kill(pid, SIGTERM);
  sleep(kGraceSeconds);
  pid_t still = RunningPid(kPidName);
  if (still == 0) return true;
  kill(still, SIGKILL);
  sleep(kGraceSeconds);
  return false;
}

// A log that cannot be written loses every line silently; say so once on the
// terminal while there still is one.
void WarnIfLogUnwritable() {
  std::string log = paths::LogFile();
  int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    close(fd);
    return;
  }
  fprintf(stderr, "orvodtv: cannot write the log file %s: %s\n", log.c_str(), strerror(errno));
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc > 2) {
    printf("orvodtv - DVB-T daemon of Vidara. Usage: orvodtv [stop | restart]\n");
    return 0;
  }
  std::string ident = ProgramName(argc > 0 ? argv[0] : nullptr);

  InterruptLeftoverChildren();
  sleep(kGraceSeconds);

  pid_t running = RunningPid(kPidName);
  if (argc == 2 && strcmp(argv[1], "stop") == 0) {
    if (running == 0) {
      printf("DTV daemon not running.\n");
      return 1;
    }
    return TerminateDaemon(running) ? 0 : 1;
  }
  if (argc == 2 && strcmp(argv[1], "restart") == 0 && running != 0) {
    if (TerminateDaemon(running)) running = 0;
  }
  if (running != 0) {
    printf("DTV daemon already exists. Pid[%d]\n", static_cast<int>(running));
    fflush(stdout);
    LOG("DTV daemon already exists. Pid[%d]", static_cast<int>(running));
    return 1;
  }

  WarnIfLogUnwritable();
  LOG("/*    Start dtv daemon    */");
  fflush(stdout);
  Daemonize(ident.c_str());

  if (WritePidFile(kPidName) != 0) {
    LOG("%s (%d): Master daemon pid not found.", LOG_UNIT, __LINE__);
    return 1;
  }

  int failed_signal = 0;
  if (WakePipeCreate() != 0) {
    LOG("can't create the wake-up pipe: %s", strerror(errno));
    return 1;
  }
  if (InstallSignalHandlers(&failed_signal) != 0) {
    if (failed_signal == SIGTERM)
      LOG("can't catch SIGTERM: %s", strerror(errno));
    else
      LOG("can't catch SIGCHLD: %s", strerror(errno));
    return 1;
  }

  MemorySetUp();
  DaemonStateCreate();
  TidyDataFiles();

  // The server's thread inherits the mask: both signals then always reach
  // the main thread, where they interrupt the main loop's wait.
  BlockDaemonSignals(true);
  HttpServer* http = HttpServerStart(paths::HttpPort(), dispatchAction);
  BlockDaemonSignals(false);
  if (!http) {
    LOG("can't creat micro http daemon");
    DaemonStateFree();
    return 1;
  }

  LOG("/*    Ready to start daemon   */");
  MigrateGuideFiles();
  RunMainLoop();

  HttpServerStop(http);
  DaemonStateFree();
  return 0;
}

}  // namespace orvodtv

int main(int argc, char** argv) { return orvodtv::Main(argc, argv); }
