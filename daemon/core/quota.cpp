// quota: the recording quota check.  See quota.h.
#include "daemon/core/quota.h"

#include <sys/quota.h>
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

}  // namespace

int QuotaVolumePath(const std::string& path, std::string& volume) {
  if (path.size() <= 1) {
    QLOG("Bad parameter");
    return -1;
  }
  size_t slash = path.find('/', 1);
  if (slash == std::string::npos) {
    QLOG("Bad path format [%s]", path.c_str());
    return -1;
  }
  if (slash >= 32) {
    QLOG("Mount path is too long [%s]", path.c_str());
    return -1;
  }
  volume = path.substr(0, slash);
  return 0;
}

int QuotaFindDevice(const std::string& mounts_file, const std::string& volume,
                    std::string& device) {
  FILE* f = fopen(mounts_file.c_str(), "re");
  if (!f) {
    QLOG("Failed to open /proc/mounts, errno=%m");
    return -1;
  }
  char dev[127];
  char dir[4096];
  char line[8192];
  bool found = false;
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "%126s %4095s", dev, dir) != 2) continue;
    // The volume's own mount point, matched whole: "/vol10" or "/vol1/usb"
    // listed first are other file systems with other quotas.
    if (strcmp(dir, volume.c_str()) == 0) {
      device = dev;
      found = true;
      break;
    }
  }
  fclose(f);
  if (!found) {
    QLOG("Failed to find mount entry of [%s]", volume.c_str());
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

  std::string volume, device;
  if (QuotaVolumePath(path, volume) != 0 || QuotaFindDevice(mounts_file, volume, device) != 0) {
    QLOG("ORVOGetDev() failed");
    return -1;
  }
  return QuotaDecide(reader(device, uid), static_cast<uint64_t>(needed_bytes));
}

int CheckUserQuota(int uid, const char* path, int64_t needed_bytes) {
  return CheckUserQuotaWith(uid, path, needed_bytes, "/proc/mounts", quota_ReadKernel);
}

}  // namespace orvodtv
