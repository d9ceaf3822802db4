// daemonize: turning the started process into a background daemon, and the
// pid file through which later runs of the program find it.
//
// Pid file: /var/run/<name>.pid holding "%ld" and one zero byte.  It is
// rewritten at every start and left in place when the daemon ends, so a
// stale file is normal: RunningPid checks that the process still exists.
#pragma once

#include <sys/types.h>

namespace orvodtv {

// Double fork, new session, SIGHUP ignored, working directory "/", umask 0,
// every descriptor closed and 0/1/2 on /dev/null, system log opened under
// `ident`.  Returns only in the final background process; any failure logs
// one line and exits the process with status 1.
void Daemonize(const char* ident);

// Writes the pid file of `name` for the calling process.  0, or -1 after
// one log line.
int WritePidFile(const char* name);

// The pid stored in the pid file of `name` (the decimal number at the start
// of its first 16 bytes; 0 when there is none), or -1 after one log line
// when the file cannot be opened or read.
long ReadPidFile(const char* name);

// The pid from the pid file when that process still exists, else 0.  An
// ended process that its parent has not collected yet (a zombie) counts as
// gone: it can do nothing any more, and a stop that waits for it would
// otherwise kill an already finished daemon.
pid_t RunningPid(const char* name);

// Whether /proc/<pid>/stat names a live (not zombie) process.
bool ProcessExists(pid_t pid);

}  // namespace orvodtv
