#include "platform/common/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace fileio {

namespace {

// The one reader behind ReadFile and ReadPlainFile.  Non-blocking open and a
// plain file only: a FIFO or a device under the name (a settings file is the
// web user's to name) would otherwise hold the reader for good.  A regular
// file reads the same either way.
bool fileio_Read(const std::string& path, int extra_flags, size_t max_bytes, std::string& out,
                 struct stat* st_out) {
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<unsigned long long>(st.st_size) > max_bytes) {
    close(fd);
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    // Grown past the limit since the fstat: still not a file of the kind asked for.
    if (n < 0 || out.size() + static_cast<size_t>(n) > max_bytes) {
      close(fd);
      out.clear();
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (st_out) *st_out = st;
  return true;
}

}  // namespace

bool ReadFile(const std::string& path, std::string& out) {
  return fileio_Read(path, 0, static_cast<size_t>(-1), out, nullptr);
}

bool ReadPlainFile(const std::string& path, std::string& out, struct stat* st, size_t max_bytes) {
  return fileio_Read(path, O_NOFOLLOW, max_bytes, out, st);
}

bool WriteFileAtomic(const std::string& path, const std::string& data, mode_t new_mode,
                     bool force_mode) {
  mode_t mode = new_mode;
  struct stat st;
  if (!force_mode && stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::vector<char> tmpl(path.begin(), path.end());
  const char suffix[] = ".tmp.XXXXXX";
  tmpl.insert(tmpl.end(), suffix, suffix + sizeof suffix);  // includes the NUL
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const std::string tmp(tmpl.data());

  bool ok = fchmod(fd, mode) == 0;
  size_t off = 0;
  while (ok && off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

int RemoveStaleTemporaries(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  while (struct dirent* e = readdir(d)) {
    const size_t len = strlen(e->d_name);
    if (len != prefix.size() + 6 || strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0)
      continue;
    struct stat st;
    // Never follows a link and never touches anything but a plain file.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (unlinkat(dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  closedir(d);
  return removed;
}

int64_t Nanoseconds(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtimeNs = Nanoseconds(st.st_mtim);
  id.ctimeNs = Nanoseconds(st.st_ctim);
  return id;
}

}  // namespace fileio
