// orvoindex: the indexer's queue files and the metadata directory clean-up.
//
// We do not run an indexer on this machine; these calls leave exactly the
// trace the appliance's indexer would be given, so the rest of the system
// (and its tests) can see what was asked of it.
#include "platform/index/orvoindex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/common/paths.h"

namespace {

// mkdir -p for the queue's directory; existing directories are fine.
void idx_MakeParents(const std::string& file) {
  size_t pos = 0;
  while ((pos = file.find('/', pos + 1)) != std::string::npos) {
    std::string dir = file.substr(0, pos);
    if (!dir.empty()) mkdir(dir.c_str(), 0755);
  }
}

// Removes `name` inside the directory `dirfd`: a directory with everything in
// it, anything else (symbolic links included) by unlink.  Never follows a
// link, so a link planted in a metadata directory cannot redirect the removal.
bool idx_RemoveAt(int dirfd, const char* name) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;

  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  bool ok = true;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  for (const std::string& n : names) ok = idx_RemoveAt(fd, n.c_str()) && ok;
  closedir(d);  // closes fd
  return unlinkat(dirfd, name, AT_REMOVEDIR) == 0 && ok;
}

}  // namespace

int ORVOIndexQueueAppend(const std::string& queue, char op, const std::string& path) {
  if (path.empty() || path.find('\n') != std::string::npos ||
      path.find('\r') != std::string::npos)
    return -1;
  idx_MakeParents(queue);
  int fd = open(queue.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // O_APPEND makes each write land at the end; the lock keeps a reader that
  // rotates the queue under flock from seeing half a line.
  flock(fd, LOCK_EX);
  std::string line;
  line.reserve(path.size() + 3);
  line += op;
  line += ':';
  line += path;
  line += '\n';
  bool ok = true;
  ssize_t n;
  do {
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) ok = false;
  flock(fd, LOCK_UN);
  if (close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

int OLIBOrvoFileIndexAdd(const char* path, int /*flags*/, int kind) {
  if (!path) return -1;
  char op;
  switch (kind) {
    case 1: op = 'A'; break;
    case 6: op = 'D'; break;
    default: return -1;
  }
  return ORVOIndexQueueAppend(paths::VideoMetadataQueue(), op, path);
}

int OLIBOrvoIndexAdd(const char* path, int op) {
  if (!path) return -1;
  char letter;
  switch (op) {
    case 1: letter = 'A'; break;
    case 2: letter = 'D'; break;
    default: return -1;
  }
  return ORVOIndexQueueAppend(paths::IndexingQueue(), letter, path);
}

int ORVOEARemove(const char* path, int /*which*/, int /*flags*/) {
  if (!path || !*path) return -1;
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return -1;

  std::string metadir = (dir == "/" ? "" : dir) + "/@metadir";
  int fd = open(metadir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  bool ok = idx_RemoveAt(fd, name.c_str());
  close(fd);
  return ok ? 0 : -1;
}

namespace ORVOIndexUtils {

namespace {
// Splits an absolute or relative path into its components, dropping empty and
// "." ones and resolving ".." against the components before it (never above
// the start).
std::vector<std::string> Components(const char* path) {
  std::vector<std::string> out;
  const char* p = path;
  while (*p) {
    while (*p == '/') ++p;
    const char* start = p;
    while (*p && *p != '/') ++p;
    std::string part(start, p);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  return out;
}
}  // namespace

bool IsEqualOrSubPath(const char* path, const char* folder) {
  if (!path || !folder || !*path || !*folder) return false;
  // An absolute path is never below a relative folder or the reverse.
  if ((path[0] == '/') != (folder[0] == '/')) return false;
  std::vector<std::string> p = Components(path);
  std::vector<std::string> f = Components(folder);
  if (f.size() > p.size()) return false;
  for (size_t i = 0; i < f.size(); ++i)
    if (p[i] != f[i]) return false;
  return true;
}

}  // namespace ORVOIndexUtils
