// proc_view: what the kernel says a process has (its descriptors, signals,
// identity, group and session), read from /proc, and the probe child that
// says when it runs so that a test looks at it at the right moment.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace th {

struct ProcView {
  std::map<int, std::string> fds;  // number -> what it refers to ("/dev/null", "pipe:[n]")
  uint64_t blocked = 0, ignored = 0, caught = 0, ambient = 0;  // bit n-1: signal/capability n
  std::string uid, gid, groups;    // as /proc/<pid>/status writes them
  long ppid = 0, pgrp = 0, session = 0, nice = 0;
  std::string cwd;
  std::vector<std::string> env;
};

ProcView LookAtProcess(pid_t pid);

// The bit of signal `sig` in a ProcView mask.
inline uint64_t SignalBit(int sig) { return uint64_t{1} << (sig - 1); }

// What a descriptor of ours refers to, as /proc names it.
std::string FdTarget(int fd);

// The probe program: `spawn-probe <fd>` writes one byte to <fd> once it runs
// (the loader's work done) and then pauses until killed.
std::string SpawnProbe();

// Waits for the probe's byte on `fd`; false when the pipe closed without it.
bool AwaitProbe(int fd);

// Kills `pid` (a child of ours or nobody's) and waits for its end.
void KillAndWait(pid_t pid);

}  // namespace th
