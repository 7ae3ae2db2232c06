// File systems mounted for one test, each in a folder of its own and
// unmounted when the test ends. Mounting needs root: where it is not
// possible, mount() says why and the test skips itself with that reason:
//   if (auto why = disk.mount_tmpfs("4m"); !why.empty()) GTEST_SKIP() << why;
#pragma once

#include <string>

#include "scratch.h"

class Mounted {
 public:
  Mounted() = default;
  ~Mounted();
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  // A tmpfs of size (as mount's size= takes it: "4m"). "" once mounted,
  // else the reason it was not.
  std::string mount_tmpfs(const std::string& size);

  // The helpers over a tmpfs of size where mounting is possible, else over
  // fallback: for tests that make and remove thousands of files, which on a
  // disk shared with other tests keep waiting for its journal.
  Scratch tmpfs_or(const Scratch& fallback, const std::string& size);

  // An image of size bytes made by mkfs (a command that is given the
  // image's path last) and mounted through a loop device with options.
  // type names the file system where mount should not guess it.
  std::string mount_image(const std::string& size, const std::string& mkfs, const std::string& options = "",
                          const std::string& type = "");

  // An ext2 image mounted through FUSE (fuse2fs), whose files cannot be
  // made unnamed (no O_TMPFILE), as on many network and FUSE file systems.
  std::string mount_without_unnamed_files(const std::string& size);

  // An image of size bytes made by mkfs (given the image's path last) and
  // mounted by the command mount, given the image's path and the mount
  // point last: a FUSE file system (fusefat, exfat-fuse, ntfs-3g).
  std::string mount_fuse_image(const std::string& size, const std::string& mkfs, const std::string& mount);

  // As mount_image, for a file system the kernel must have (type, as in
  // /proc/filesystems): where it has not, the reason says so.
  std::string mount_kernel_image(const std::string& size, const std::string& mkfs, const std::string& type,
                                 const std::string& options = "");

  // The mounted folder, with a trailing '/'.
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + name; }
  // The helpers of a scratch folder over the mounted one.
  Scratch folder() const { return Scratch(dir_.substr(0, dir_.size() - 1)); }

 private:
  std::string prepare();

  Scratch scratch_;  // holds the mount point and any image
  std::string dir_;
  bool mounted_ = false;
};
