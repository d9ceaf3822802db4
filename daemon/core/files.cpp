// files: file operations and file-name text.  See files.h.
#include "daemon/core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orvodtv {

namespace {

// Removes `name` inside directory `dirfd` without following links.
bool files_RemoveAt(int dirfd, const char* name);

// Removes the entries of the open directory `fd` (closed here); with
// `keep_dot` the names beginning with a dot stay.
bool files_RemoveEntriesOf(int fd, bool keep_dot) {
  // fdopendir takes over `fd` on success; on failure it is closed here, so the function always
  // consumes it.
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  // Every name is collected before any is removed, so the directory is not changed while readdir
  // walks it.
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (keep_dot && e->d_name[0] == '.') continue;
    names.emplace_back(e->d_name);
  }
  bool ok = true;
  // `ok` stands last so a failed entry does not stop the removal of the rest.
  for (const std::string& n : names) ok = files_RemoveAt(dirfd(d), n.c_str()) && ok;
  closedir(d);
  return ok;
}

bool files_RemoveAt(int dirfd, const char* name) {
  struct stat st;
  // Does not follow a link; an entry that has already gone counts as removed.
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;
  // O_NOFOLLOW makes the open fail, rather than descend, if the entry was replaced by a link after
  // the fstatat.
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = files_RemoveEntriesOf(fd, false);
  // The directory goes only after its contents; any failure inside still yields false.
  return (unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
}

}  // namespace

bool FileExists(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

int FileSize(const std::string& path, uint64_t* out_size) {
  // Flushes every file system before the stat, so this call can be slow.
  sync();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (out_size) *out_size = 0;
    return -1;
  }
  if (out_size) *out_size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int MakeDir(const std::string& path, mode_t mode) {
  struct stat st;
  // An existing path counts only when it is a directory.
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -1;
  if (mkdir(path.c_str(), mode) == 0) return 0;
  // Someone else may have created it in between.
  if (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return -1;
}

int MakeDirs(const std::string& path, mode_t mode) {
  std::string copy = path;
  size_t scan = 0;
  for (size_t pos = copy.find('/'); pos != std::string::npos; pos = copy.find('/', pos + 1)) {
    // For "/a//b": slash 0 is skipped, slash 2 makes "/a", slash 3 equals `scan` (3) and is
    // skipped, then "/a//b" itself is made.
    if (pos == scan) {  // a leading slash, or one right after another
      scan = pos + 1;
      continue;
    }
    int r = MakeDir(copy.substr(0, pos), mode);
    if (r != 0) return r;
    scan = pos + 1;
  }
  return MakeDir(copy, mode);
}

int RemovePathNoFollow(const std::string& path) {
  if (path.empty()) return -1;
  size_t slash = path.rfind('/');
  // "a" gives directory ".", "/a" gives "/", "x/y" gives "x".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return -1;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A missing parent means nothing to remove.
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  bool ok = files_RemoveAt(fd, name.c_str());
  close(fd);
  return ok ? 0 : -1;
}

int RemoveDirEntries(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  return files_RemoveEntriesOf(fd, true) ? 0 : -1;
}

void SanitizeFileName(std::string& text) {
  size_t scan = 0;
  for (;;) {
    size_t found = text.find('/', scan);
    // A ':' is sought only once no '/' remains, so "a:b/c" becomes "a:b_c" with its colon kept.
    if (found == std::string::npos) found = text.find(':', scan);
    if (found == std::string::npos) return;
    // E.g. the leading slash of "/x" stays.
    if (found != scan) text[found] = '_';
    scan = found + 1;
  }
}

std::string TrimSpaces(const std::string& text) {
  size_t b = text.find_first_not_of(' ');
  // Empty or all-space text yields "".
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(' ');
  return text.substr(b, e - b + 1);
}

}  // namespace orvodtv
