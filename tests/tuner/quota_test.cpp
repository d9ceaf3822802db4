// The recording quota check: the kernel's answer by a stand-in, the mount
// table from a file or the kernel's own, the file system of a share at any
// depth found on the real machine.
#include "daemon/core/quota.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/harness.h"

namespace orvodtv {

namespace {

std::string g_asked_device;
QuotaFacts g_facts;

QuotaFacts FakeKernel(const std::string& device, int) {
  g_asked_device = device;
  return g_facts;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Where the file system of an existing path is mounted and what it is
// mounted from, as util-linux sees it (its own reading of mountinfo).
std::string FindmntSource(const std::string& path) {
  return Trimmed(th::Run({"/usr/bin/findmnt", "-n", "-v", "-o", "SOURCE", "-T", path}).out);
}
std::string StatMountPoint(const std::string& path) {
  return Trimmed(th::Run({"/usr/bin/stat", "-c", "%m", path}).out);
}

TEST(Quota, DecisionOnTheKernelsFacts) {
  struct Case {
    const char* what;
    QuotaFacts facts;
    uint64_t need;
    int result;
  };
  const Case cases[] = {
      {"no quota on the volume", {false, 10, 999999}, 1, 0},
      {"no limit", {true, 0, 999999}, 1 << 30, 0},
      {"exactly up to the limit", {true, 100, 100 * 1024 - 500}, 500, 0},
      {"one byte over", {true, 100, 100 * 1024 - 500}, 501, -1},
      {"already over", {true, 1, 2048}, 0, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(QuotaDecide(c.facts, c.need), c.result) << c.what;
}

// The mount table as proc(5) gives it: device, mount point (a space, tab,
// line feed or backslash written as an octal escape), type, options.
TEST(Quota, DeviceOfAMountPointFromTheMountTable) {
  th::TempRoot root;
  root.write("/mounts",
             "proc /proc proc rw 0 0\n"
             "/dev/vda / ext4 rw 0 0\n"
             "/dev/md2 /vol1 ext4 rw,usrquota 0 0\n"
             "/dev/md3 /vol10 ext4 rw 0 0\n"
             "/dev/sdb1 /srv/tv\\040shows ext4 rw,usrquota 0 0\n"
             "/dev/old /srv/over ext4 rw 0 0\n"
             "/dev/new /srv/over xfs rw,usrquota 0 0\n"
             "/dev/pool /data btrfs rw 0 0\n");
  const std::string mounts = root.at("/mounts");
  struct Case {
    const char* what;
    const char* mount;
    const char* device;  // "" when none is found
  };
  const Case cases[] = {
      {"a volume", "/vol1", "/dev/md2"},
      {"matched whole, not as a prefix", "/vol10", "/dev/md3"},
      {"escaped space in the mount point", "/srv/tv shows", "/dev/sdb1"},
      {"two mounts on one point: the later is on top", "/srv/over", "/dev/new"},
      {"top of a subvolume: the file system's mount above", "/data/home", "/dev/pool"},
      {"a folder of the root file system", "/srv", "/dev/vda"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string device;
    EXPECT_EQ(QuotaFindDevice(mounts, c.mount, device), 0);
    EXPECT_EQ(device, c.device);
  }
  root.write("/mounts-without-root", "/dev/md3 /vol10 ext4 rw 0 0\n");
  std::string device;
  EXPECT_EQ(QuotaFindDevice(root.at("/mounts-without-root"), "/vol1", device), -1);
  EXPECT_EQ(QuotaFindDevice(root.at("/no-mounts"), "/vol1", device), -1);
}

TEST(Quota, RefusedArgumentsAndUncheckedDisks) {
  th::TempRoot root;
  root.write("/mounts", "/dev/vda / ext4 rw,usrquota 0 0\n");
  const std::string mounts = root.at("/mounts");
  struct Case {
    const char* what;
    int uid;
    const char* path;
    int64_t need;
    int result;
  };
  // A full quota: only the unchecked disks get through.
  g_facts = {true, 1, 1024};
  const Case cases[] = {
      {"external disk never checked", 1000, "/volUSB1/usbshare/tv", 1 << 30, 0},
      {"SATA disk never checked", 1000, "/volSATA1/tv", 1 << 30, 0},
      {"no folder below the root", 1000, "/vol1", 1, -1},
      {"path of one character", 1000, "/", 1, -1},
      {"relative path", 1000, "video/tv/x.ts", 1, -1},
      {"negative user", -1, "/tmp/tv", 1, -1},
      {"negative need", 1000, "/tmp/tv", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_asked_device.clear();
    EXPECT_EQ(CheckUserQuotaWith(c.uid, c.path, c.need, mounts, FakeKernel), c.result);
    EXPECT_EQ(g_asked_device, "");
  }
  EXPECT_EQ(CheckUserQuotaWith(1000, nullptr, 1, mounts, FakeKernel), -1);
  // The root file system's quota decides for a folder on it.
  EXPECT_EQ(CheckUserQuotaWith(1000, "/tmp/tv/x.ts", 1, mounts, FakeKernel), -1);
  EXPECT_EQ(g_asked_device, "/dev/vda");
}

// A share that is a plain folder, however deep, of whatever file system
// holds it (the package's default share is such a folder): the recording
// file and the folders above it that do not exist yet are counted where
// they will be made.
TEST(Quota, ShareFolderAtAnyDepthOfItsFileSystem) {
  th::TempRoot root;
  root.mkdirs("/srv/orvodtv/video");
  const std::string share = root.at("/srv/orvodtv/video");
  const std::string file = share + "/Film/2026-12-17 20.15 One - News.ts";
  ASSERT_FALSE(StatMountPoint(share).empty());
  ASSERT_FALSE(FindmntSource(share).empty());

  std::string mount;
  ASSERT_EQ(QuotaMountPoint(file, mount), 0);
  EXPECT_EQ(mount, StatMountPoint(share));

  g_asked_device.clear();
  g_facts = {true, 1 << 20, 0};
  EXPECT_EQ(CheckUserQuotaWith(65534, file.c_str(), 1 << 20, "/proc/mounts", FakeKernel), 0);
  EXPECT_EQ(g_asked_device, FindmntSource(share));
  g_facts = {true, 1, 1024};
  EXPECT_EQ(CheckUserQuotaWith(65534, file.c_str(), 1, "/proc/mounts", FakeKernel), -1);

  // The kernel itself: quotas off or not kept on that file system here
  // (a test machine keeps none for nobody) allow the recording.
  EXPECT_EQ(CheckUserQuota(65534, file.c_str(), 1 << 20), 0);
}

// A file system mounted deep below a folder with a space in its name, and a
// share reached through a link into it: its own device is asked.
TEST(Quota, DeepMountPointAndLinkedShare) {
  th::TempRoot root;
  root.mkdirs("/vol main/media/tv disk");
  const std::string disk = root.at("/vol main/media/tv disk");
  const std::string source = "orvo-quota-" + std::to_string(getpid());
  if (mount(source.c_str(), disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno) << "): needs root";
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{disk};
  mkdir((disk + "/recordings").c_str(), 0755);
  symlink((disk + "/recordings").c_str(), root.at("/share-link").c_str());
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"folder on the deep mount", disk + "/recordings/x.ts"},
      {"folders not made yet", disk + "/recordings/a/b/c/x.ts"},
      {"through a link", root.at("/share-link/x.ts")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string mount_point;
    EXPECT_EQ(QuotaMountPoint(c.path, mount_point), 0);
    EXPECT_EQ(mount_point, disk);
    g_asked_device.clear();
    g_facts = {true, 0, 0};
    EXPECT_EQ(CheckUserQuotaWith(65534, c.path.c_str(), 1, "/proc/mounts", FakeKernel), 0);
    EXPECT_EQ(g_asked_device, source);
    EXPECT_EQ(FindmntSource(disk), source);
    EXPECT_EQ(CheckUserQuota(65534, c.path.c_str(), 1 << 20), 0);
  }
  // Beside the mount, the file system above it.
  g_asked_device.clear();
  EXPECT_EQ(CheckUserQuotaWith(65534, root.at("/vol main/media/x.ts").c_str(), 1, "/proc/mounts",
                               FakeKernel),
            0);
  EXPECT_EQ(g_asked_device, FindmntSource(root.at("/vol main/media")));
}

TEST(Quota, RealKernelOnAVolumeWithoutQuotas) {
  // /dev is a mount point on any Linux; its file system reports no quotas.
  EXPECT_EQ(CheckUserQuota(65534, "/dev/shm/tv", 1 << 20), 0);
}

}  // namespace

}  // namespace orvodtv
