// fileio: whole-file reads and crash-safe whole-file writes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fileio {

// Reads the whole file into `out`.  False when it cannot be opened or read,
// or is no plain file (a directory, a FIFO, a device): then `out` is empty.
bool ReadFile(const std::string& path, std::string& out);

// Reads a file that someone other than its reader may name, such as the
// settings the web server's user writes and root reads: as ReadFile, but the
// name must not be a link (it is not followed, so it cannot lend the reader
// a file of root's only) and the file must hold at most `max_bytes`.  `st`,
// when given, gets the status of what was read.  False when any of it fails:
// the caller treats that as no file.
constexpr size_t kMaxPlainFileBytes = 1 << 20;
bool ReadPlainFile(const std::string& path, std::string& out, struct stat* st = nullptr,
                   size_t max_bytes = kMaxPlainFileBytes);

// Replaces the file's content with `data` through a temporary file in the same
// directory, flushed and then renamed over the target: a crash or a full disk
// leaves either the old file or the new one, never a half-written one.  An
// existing file keeps its permission bits; a new one gets `new_mode`.  With
// `force_mode` the file gets `new_mode` in every case.  False on any failure
// (the target is then unchanged and the temporary file removed).
bool WriteFileAtomic(const std::string& path, const std::string& data,
                     mode_t new_mode = 0644, bool force_mode = false);

// Removes what WriteFileAtomic leaves of `path` when its process dies between
// creating the temporary file and the rename: regular files named
// "<path>.tmp.XXXXXX" (six characters) beside it.  Only for start-up, when no
// writer of that file can be running.  Returns how many were removed.
int RemoveStaleTemporaries(const std::string& path);

// What tells one version of a file from another without reading it: device,
// inode, size and both times.  A rewrite within one timestamp tick that
// keeps the size looks the same, so callers that cache on it also wait for
// the change time to lie far enough back (`ChangedWithinNs`).
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs &&
           ctimeNs == o.ctimeNs;
  }
};
FileIdentity IdentityOf(const struct stat& st);
// A timespec in nanoseconds.
int64_t Nanoseconds(const struct timespec& ts);

}  // namespace fileio
