// quota: may a user still store what a recording will need on the file
// system of its target folder?  Answered from the Linux disk quotas: the
// file system that holds the folder is found by walking up from it to its
// mount point (whatever its depth), its block device comes from the mount
// table, the user's limit and usage from quotactl.  File systems without
// quotas, users without a limit and file systems that report none all count
// as having room; external disks are not checked.
//
// Messages go to the system log (unit "quota"), not to the daemon's log.
// The decision is split from the kernel and the mount table so that it can
// be exercised without either.
#pragma once

#include <cstdint>
#include <string>

namespace orvodtv {

// 0 when user `uid` may write `needed_bytes` more at `path` (an absolute
// path of the file or folder to be written; the parts that do not exist yet
// are taken to lie on the file system of the deepest one that does), -1 when
// the quota does not allow it or the file system of `path` could not be
// determined.  Reads /proc/mounts and calls quotactl.
int CheckUserQuota(int uid, const char* path, int64_t needed_bytes);

// What the kernel said about one user on one device.
struct QuotaFacts {
  bool known = false;        // quotactl answered (quotas on and supported)
  uint64_t hard_blocks = 0;  // dqb_bhardlimit, 1024-byte blocks; 0 = no limit
  uint64_t used_bytes = 0;   // dqb_curspace
};

// Reads one user's quota on a block device; the production reader calls
// quotactl(QCMD(Q_GETQUOTA, USRQUOTA)).
using QuotaReader = QuotaFacts (*)(const std::string& device, int uid);

// CheckUserQuota with the mount table file and the quota reader given.
int CheckUserQuotaWith(int uid, const char* path, int64_t needed_bytes,
                       const std::string& mounts_file, QuotaReader reader);

// The mount point of the file system that holds `path` (absolute): the
// deepest part of it that exists, with links resolved, walked up while the
// parent folder lies on the same device.  0 on success; -1 (with a system
// log line) for a path that is not absolute or names no folder below "/".
int QuotaMountPoint(const std::string& path, std::string& mount);

// Device of the mount table entry of the file system mounted at `mount`: the
// entry whose mount directory is `mount` or, failing that, the nearest folder
// above it (the top of a subvolume is no listed mount point); of equal ones
// the last listed, mounted on top of the others.  0 on success, -1 with a
// system log line when the table cannot be read or nothing matches.
int QuotaFindDevice(const std::string& mounts_file, const std::string& mount, std::string& device);

// The verdict on the kernel's facts: 0 when there is room (or no quota), -1
// otherwise.  Compared as unsigned 64-bit numbers.
int QuotaDecide(const QuotaFacts& facts, uint64_t needed_bytes);

}  // namespace orvodtv
