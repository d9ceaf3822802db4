// tmpfs: the full-disk fixture.
#include "tests/support/tmpfs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace th {

// mkdir's result is ignored, so an existing directory is fine. On a failed mount mounted_ stays
// false and reason_ carries the text of errno.
SmallDisk::SmallDisk(const std::string& dir, int kib) : dir_(dir) {
  mkdir(dir.c_str(), 0755);
  const std::string opts = "size=" + std::to_string(kib) + "k,mode=0755";
  if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0)
    mounted_ = true;
  else
    reason_ = "cannot mount a tmpfs here (" + std::string(strerror(errno)) +
              "): the full-disk case needs root and mount rights";
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH lets the unmount go through even while files on the disk are still open.
  if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
  const std::string filler = dir_ + "/.filler";
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // When the filler cannot be created, the disk is left as it was.
  if (fd < 0) return;
  // Sizes run 65536, 32768 and so on down to 1. Each size is written until a write falls short or
  // fails; a short write keeps what it wrote and moves on to the next smaller size.
  std::vector<char> block(65536, 'f');
  // Large writes first, then single bytes, until not one more fits.
  for (size_t size = block.size(); size > 0; size /= 2)
    while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  close(fd);
}

void SmallDisk::free() { unlink((dir_ + "/.filler").c_str()); }

bool SmallDisk::resize(int kib) {
  // A remount keeps the files; a disk that never mounted gives false.
  if (!mounted_) return false;
  const std::string opts = "size=" + std::to_string(kib) + "k";
  return mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
}

}  // namespace th
