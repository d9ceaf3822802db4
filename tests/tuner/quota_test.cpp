// The recording quota check with a mount table file and a stand-in for the
// kernel's answer.
#include "daemon/core/quota.h"

#include <gtest/gtest.h>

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

TEST(Quota, VolumeFromPathAndMountTable) {
  th::TempRoot root;
  root.write("/mounts",
             "proc /proc proc rw 0 0\n"
             "/dev/md2 /vol1 ext4 rw,usrquota 0 0\n"
             "/dev/md3 /vol10 ext4 rw 0 0\n"
             "/dev/sdq1 /volUSB1/usbshare vfat rw 0 0\n");
  const std::string mounts = root.at("/mounts");
  struct Case {
    const char* what;
    int uid;
    const char* path;
    int64_t need;
    QuotaFacts facts;
    int result;
    const char* device;  // asked of the kernel; "" when it must not be asked
  };
  const Case cases[] = {
      {"room left", 1000, "/vol1/video/tv", 100, {true, 10, 0}, 0, "/dev/md2"},
      {"full", 1000, "/vol1/video/tv", 100, {true, 1, 1024}, -1, "/dev/md2"},
      {"prefix match takes the first entry", 1000, "/vol1/x", 1, {true, 0, 0}, 0, "/dev/md2"},
      {"external disk never checked",
       1000,
       "/volUSB1/usbshare/tv",
       1 << 30,
       {true, 1, 1024},
       0,
       ""},
      {"SATA disk never checked", 1000, "/volSATA1/tv", 1 << 30, {true, 1, 1024}, 0, ""},
      {"no folder below the volume", 1000, "/vol1", 1, {}, -1, ""},
      {"path of one character", 1000, "/", 1, {}, -1, ""},
      {"no mount entry", 1000, "/vol7/tv", 1, {}, -1, ""},
      {"volume path too long", 1000, "/vol0123456789012345678901234567890/tv", 1, {}, -1, ""},
      {"negative user", -1, "/vol1/tv", 1, {}, -1, ""},
      {"negative need", 1000, "/vol1/tv", -1, {}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_asked_device.clear();
    g_facts = c.facts;
    EXPECT_EQ(CheckUserQuotaWith(c.uid, c.path, c.need, mounts, FakeKernel), c.result);
    EXPECT_EQ(g_asked_device, c.device);
  }
  // Mount points are matched whole: /vol10 and /vol1/usb listed before /vol1
  // are other file systems.
  root.write("/mounts-others-first",
             "/dev/md3 /vol10 ext4 rw 0 0\n"
             "/dev/sdb1 /vol1/usb vfat rw 0 0\n"
             "/dev/md2 /vol1 ext4 rw,usrquota 0 0\n");
  g_facts = {true, 10, 0};
  g_asked_device.clear();
  EXPECT_EQ(CheckUserQuotaWith(1000, "/vol1/tv", 1, root.at("/mounts-others-first"), FakeKernel), 0);
  EXPECT_EQ(g_asked_device, "/dev/md2");
  root.write("/mounts-only-vol10", "/dev/md3 /vol10 ext4 rw 0 0\n");
  g_asked_device.clear();
  EXPECT_EQ(CheckUserQuotaWith(1000, "/vol1/tv", 1, root.at("/mounts-only-vol10"), FakeKernel), -1);
  EXPECT_EQ(g_asked_device, "");

  EXPECT_EQ(CheckUserQuotaWith(1000, nullptr, 1, mounts, FakeKernel), -1);
  EXPECT_EQ(CheckUserQuotaWith(1000, "/vol1/tv", 1, root.at("/no-mounts"), FakeKernel), -1);
}

TEST(Quota, RealKernelOnAVolumeWithoutQuotas) {
  // /dev is a mount point on any Linux; its file system reports no quotas.
  EXPECT_EQ(CheckUserQuota(65534, "/dev/shm/tv", 1 << 20), 0);
}

}  // namespace

}  // namespace orvodtv
