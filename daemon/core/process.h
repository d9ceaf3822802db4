// process: starting and waiting for the daemon's child programs.
//
// Every child is started from an absolute path and an argument vector, with
// /dev/null on its standard descriptors and none of the daemon's other
// descriptors or signal handlers.  StartProgram, RemoveTree, IndexAddFile and
// RunAndReadLine create children and wait for them, so they belong to the
// main thread (the one that reaps children).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace orvodtv {

// Starts `path` with `argv` (argv[0] is the path itself by convention) in the
// background, with /dev/null as standard input, output and error, no shell
// and no search path.  Waits up to one second for the program to settle,
// returning early when it ends; a program that ended in that second is
// collected here (its pid was never in a slot, so nobody else wants it).
// Returns the pid of the running child, or -1 when it could not be created
// or ended within that second.  Main thread only; costs one second on
// success.
int StartProgram(const std::string& path, const std::vector<std::string>& argv);

// Whether a just-started child already does what it was started for (its
// socket listens, its output is being written).  Called with the child's pid
// every few milliseconds during its grace second; it must be cheap.
using ProgramReady = std::function<bool(pid_t)>;

// StartProgram that ends the grace second early once `ready` says the child
// serves: a viewer waits for the event, not for the clock.  The outcomes stay
// those of the plain form: a child that ends before it is ready (within the
// second) is a failed start (-1); one that is neither ready nor ended after
// the second is returned as running.  Costs the child's start-up time, at
// most one second.
// `input_fd` (>= 0) becomes the child's standard input in place of
// /dev/null: a channel of the daemon's own to the child (the tuner's
// requests).
int StartProgramReady(const std::string& path, const std::vector<std::string>& argv,
                      const ProgramReady& ready, int input_fd = -1);

// The two halves of StartProgramReady, for a caller that has something to
// do while the program starts (the player's own start-up while the tuner
// tunes).  SpawnProgram returns the pid once the program runs (-1: it could
// not be run), with `env` (NAME=value) added to the daemon's environment;
// AwaitProgram is the grace second, counted from `since` (CLOCK_MONOTONIC),
// and returns the pid or -1 exactly as StartProgramReady does.
pid_t SpawnProgram(const std::string& path, const std::vector<std::string>& argv,
                   int input_fd = -1, const std::vector<std::string>& env = {});
int AwaitProgram(pid_t pid, const ProgramReady& ready, const struct timespec& since);

// Whether `pid`, a child of ours, has ended; it is left for the reaper.
bool ChildEnded(pid_t pid);

// Ends a program SpawnProgram started that no slot holds (one whose tuner
// failed): interrupted unless it has already ended, then collected.
void EndSpawned(pid_t pid);

// Removes a file or directory tree by running /bin/rm -rf on it (argument
// vector, no shell) and waiting for exactly that child.  The rm exit status
// (0..255), or -1 when no child could be created.  Main thread only.
int RemoveTree(const std::string& path);

// Hands one file to the media indexer: a child process calls
// OLIBOrvoIndexAdd(path, 1) and exits with status 1; waits for it.  The
// child's exit status or -1; callers ignore it.  Main thread only.
int IndexAddFile(const std::string& path);

// Runs `command` through /bin/sh and copies the first line of its standard
// output (at most size-1 characters, the line feed included when it fits)
// into `out`.  The copied length, or -1 when the command could not be run or
// printed nothing (then `out` is unchanged).  The command is shell text:
// callers build it only from fixed text and numbers.  Main thread only.
int RunAndReadLine(const std::string& command, char* out, size_t size);

// Waits for exactly `pid` (restarting after signals).  Its exit code, 128 +
// the signal for a child killed by one, -1 when it cannot be waited for.
int WaitChild(pid_t pid);

}  // namespace orvodtv
