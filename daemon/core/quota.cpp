// quota: the recording quota check.  See quota.h.
#include "daemon/core/quota.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvodtv {

#define QUOTA_UNIT "quota"
#define QLOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, QUOTA_UNIT, __LINE__, ##__VA_ARGS__)

namespace {

QuotaFacts quota_ReadKernel(const std::string& device, int uid) {
  QuotaFacts f;
  struct if_dqblk dq;
  memset(&dq, 0, sizeof dq);
  if (quotactl(QCMD(Q_GETQUOTA, USRQUOTA), device.c_str(), uid, reinterpret_cast<caddr_t>(&dq)) !=
      0)
    return f;
  f.known = true;
  f.hard_blocks = dq.dqb_bhardlimit;
  f.used_bytes = dq.dqb_curspace;
  return f;
}

// The folder above `path` ("/a/b" -> "/a", "/a" -> "/").
std::string quota_Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The kernel writes a space, tab, line feed or backslash in a mount table
// field as a backslash and three octal digits.
std::string quota_Unescape(const char* field) {
  std::string out;
  for (const char* p = field; *p; ++p) {
    if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' &&
        p[3] <= '7') {
      out += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
      p += 3;
    } else {
      out += *p;
    }
  }
  return out;
}

// Whether `path` is the folder `dir` or lies below it.
bool quota_Within(const std::string& path, const std::string& dir) {
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

int QuotaMountPoint(const std::string& path, std::string& mount) {
  if (path.size() <= 1) {
    QLOG("Bad parameter");
    return -1;
  }
  if (path[0] != '/' || path.find('/', 1) == std::string::npos) {
    QLOG("Bad path format [%s]", path.c_str());
    return -1;
  }
  // The recording's file, and maybe folders above it, do not exist yet:
  // they will be made on the file system of the deepest part that does.
  std::string existing = path;
  struct stat st;
  while (stat(existing.c_str(), &st) != 0 && existing != "/") existing = quota_Parent(existing);
  char resolved[PATH_MAX];
  if (!realpath(existing.c_str(), resolved) || stat(resolved, &st) != 0) {
    QLOG("Failed to find mount entry of [%s]", path.c_str());
    return -1;
  }
  // Up to the last folder on the same device: that is where the file system
  // is mounted (a bind mount of the same device ends higher, on the same
  // device, which is all the quota needs).
  std::string at = resolved;
  while (at != "/") {
    std::string parent = quota_Parent(at);
    struct stat up;
    if (stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    at = parent;
  }
  mount = at;
  return 0;
}

int QuotaFindDevice(const std::string& mounts_file, const std::string& mount,
                    std::string& device) {
  FILE* f = fopen(mounts_file.c_str(), "re");
  if (!f) {
    QLOG("Failed to open /proc/mounts, errno=%m");
    return -1;
  }
  char dev[4096];
  char dir[4096];
  char line[8192];
  bool found = false;
  size_t best = 0;
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "%4095s %4095s", dev, dir) != 2) continue;
    // Mount points are matched whole ("/vol1" is not "/vol10").  The mount
    // point itself is listed, unless it is the top of a subvolume that was
    // not mounted on its own: then its file system's entry is the nearest
    // listed folder above it.  Of equal entries the last is mounted on top.
    const std::string at = quota_Unescape(dir);
    if (!quota_Within(mount, at) || (found && at.size() < best)) continue;
    device = quota_Unescape(dev);
    best = at.size();
    found = true;
  }
  fclose(f);
  if (!found) {
    QLOG("Failed to find mount entry of [%s]", mount.c_str());
    return -1;
  }
  return 0;
}

int QuotaDecide(const QuotaFacts& facts, uint64_t needed_bytes) {
  if (!facts.known || facts.hard_blocks == 0) return 0;
  uint64_t limit = facts.hard_blocks * 1024ULL;
  return facts.used_bytes + needed_bytes <= limit ? 0 : -1;
}

int CheckUserQuotaWith(int uid, const char* path, int64_t needed_bytes,
                       const std::string& mounts_file, QuotaReader reader) {
  if (uid < 0 || !path || needed_bytes < 0) {
    QLOG("Bad parameters");
    return -1;
  }
  // External disks carry no quotas.
  if (strncmp(path, "/volUSB", 7) == 0 || strncmp(path, "/volSATA", 8) == 0) return 0;

  std::string mount, device;
  if (QuotaMountPoint(path, mount) != 0 || QuotaFindDevice(mounts_file, mount, device) != 0) {
    QLOG("ORVOGetDev() failed");
    return -1;
  }
  return QuotaDecide(reader(device, uid), static_cast<uint64_t>(needed_bytes));
}

int CheckUserQuota(int uid, const char* path, int64_t needed_bytes) {
  return CheckUserQuotaWith(uid, path, needed_bytes, "/proc/mounts", quota_ReadKernel);
}

}  // namespace orvodtv
