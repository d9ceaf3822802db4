// files: small file operations and the text helpers of file names.
//
// Free functions without state, usable from either thread.  The removals
// never follow a symbolic link, so a link planted in a user's folder cannot
// redirect the daemon's (root's) deletions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace orvodtv {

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

// Text helpers of recording file names.

// Replaces "/" and ":" of a file name with "_", in place.  A separator found
// right at the scan position (the start of the text, or right after the one
// handled before) is left alone, and a ":" that lies before the last "/" is
// never replaced: callers that need a name free of slashes replace the rest
// themselves.
void SanitizeFileName(std::string& text);

// `text` without spaces (the space character only) at its start and end.
std::string TrimSpaces(const std::string& text);

}  // namespace orvodtv
