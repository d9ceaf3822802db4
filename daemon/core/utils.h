// utils: the daemon's shared helpers beside the log - starting and waiting
// for child programs, small file operations, the user and share questions
// of the recording code, and the text helpers of recording file names.
//
// All functions are free and keep no state.  StartProgram, RemoveTree,
// IndexAddFile and RunAndReadLine create children and wait for them, so
// they belong to the main thread (the one that reaps children); the others
// may be called from either thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Share-check results (they double as reply codes).
enum ShareCheck {
  SHARE_WRITABLE = 0,
  SHARE_NO_USER = 658,
  SHARE_NOT_FOUND = 659,
  SHARE_DISABLED = 660,
  SHARE_NOT_WRITABLE = 661,
};

// ---- child programs --------------------------------------------------------

// Starts `path` with `argv` (argv[0] is the path itself by convention) in the
// background, with /dev/null as standard input, output and error, no shell
// and no search path.  Waits up to one second for the program to settle,
// returning early when it ends, then reaps ended children (ReapChildren) so
// that a child that ended in that second has been handed to HandleChildExit.
// Returns the pid of the running child, or -1 when it could not be created
// or ended within that second.  Main thread only; costs one second on
// success.
int StartProgram(const std::string& path, const std::vector<std::string>& argv);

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

// Prepares a freshly forked child of the daemon that will not exec a
// program at once: default signal dispositions and an empty signal mask (the
// daemon's handlers write into its wake-up pipe), and, with `detach_fds`,
// /dev/null on descriptors 0 to 2 and every other inherited descriptor
// closed, so the child holds none of the daemon's sockets.
void ChildPrepare(bool detach_fds);

// Waits for exactly `pid` (restarting after signals).  Its exit code, 128 +
// the signal for a child killed by one, -1 when it cannot be waited for.
int WaitChild(pid_t pid);

// ---- files -----------------------------------------------------------------

// True when the file can be opened for reading.
bool FileExists(const std::string& path);

// Flushes the file systems (sync), then stats `path`: 0 and the size, or -1
// and 0 when it cannot be stat'ed.
int FileSize(const std::string& path, uint64_t* out_size);

// 0 when `path` is an existing directory or was created with `mode`; -1 when
// it exists as something else or creation failed.
int MakeDir(const std::string& path, mode_t mode);

// Creates every missing directory along `path`, left to right, with `mode`
// (doubled slashes are stepped over).  0 on success, else the first failing
// MakeDir result.
int MakeDirs(const std::string& path, mode_t mode);

// Removes `path` - a file, a link or a directory with everything in it -
// without ever following a symbolic link: a link is removed, never its
// target.  A missing path is no error.  0 on success, -1 otherwise.  No
// shell, no child; usable from any thread.
int RemovePathNoFollow(const std::string& path);

// Removes every entry of directory `dir` whose name does not begin with a
// dot (subdirectories with all they hold), leaving `dir` itself.  Never
// follows a symbolic link inside `dir`.  0 on success, -1 when `dir` cannot
// be opened or an entry could not be removed.
int RemoveDirEntries(const std::string& dir);

// ---- users and shares ------------------------------------------------------

// Primary group id of the user, 0 when the user is unknown (or the group id
// is -1).  Callers treat 0 as "no usable group".
gid_t GetUserGid(int uid);

// Whether user `uid` may write to share `share_name`: SHARE_WRITABLE and the
// share's path in `out_path`, or one of the other ShareCheck codes (658 to
// 661, with a log line for 659, 660 and 661).
int CheckShareWritable(int uid, const std::string& share_name, std::string& out_path);

// ---- text ------------------------------------------------------------------

// Replaces "/" and ":" of a file name with "_", in place.  A separator found
// right at the scan position (the start of the text, or right after the one
// handled before) is left alone, and a ":" that lies before the last "/" is
// never replaced: callers that need a name free of slashes replace the rest
// themselves.
void SanitizeFileName(std::string& text);

// `text` without spaces (the space character only) at its start and end.
std::string TrimSpaces(const std::string& text);
