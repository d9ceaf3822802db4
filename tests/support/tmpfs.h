// tmpfs: a small RAM file system mounted for one test, to fill a disk on
// purpose.  Needs root (mount(2)); a test asks available() and skips with
// GTEST_SKIP and reason() when it is not.
#pragma once

#include <string>

namespace th {

class SmallDisk {
 public:
  // Mounts a tmpfs of `kib` KiB on `dir` (created when missing).
  SmallDisk(const std::string& dir, int kib);
  ~SmallDisk();  // lazy unmount: whatever still holds a file there
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool available() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return dir_; }
  // Fills the disk to the last byte with one file "<dir>/.filler"; free()
  // gives the room back.
  void fill();
  void free();
  // Gives the disk a new size in place (a remount): files stay, and a disk
  // that a recording filled gets room again without touching what is on it.
  bool resize(int kib);

 private:
  std::string dir_;
  std::string reason_;
  bool mounted_ = false;
};

}  // namespace th
