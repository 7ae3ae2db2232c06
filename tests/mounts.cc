#include "mounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

Mounted::~Mounted() {
  if (!mounted_ || run("umount '" + dir_ + "'")) return;
  // Busy (a process of the test still in it): the test fails, and the mount
  // is detached lazily, so that the scratch folder can go and nothing stays.
  ADD_FAILURE() << "could not unmount " << dir_;
  run("umount -l '" + dir_ + "'");
}

std::string Mounted::prepare() {
  if (::geteuid() != 0) return "mounting needs root";
  dir_ = scratch_.path("mnt/");
  if (::mkdir(dir_.c_str(), 0755) != 0) return "cannot make the mount point";
  return "";
}

std::string Mounted::mount_tmpfs(const std::string& size) {
  if (auto why = prepare(); !why.empty()) return why;
  // Named after this process, so that a leftover mount shows whose it was.
  const std::string source = "cleave-test-" + std::to_string(::getpid());
  if (!run("mount -t tmpfs -o size=" + size + " " + source + " '" + dir_ + "'"))
    return "mounting a tmpfs is not permitted here";
  mounted_ = true;
  return "";
}

Scratch Mounted::tmpfs_or(const Scratch& fallback, const std::string& size) {
  if (mount_tmpfs(size).empty()) return folder();
  return Scratch(fallback.dir().substr(0, fallback.dir().size() - 1));
}

std::string Mounted::mount_image(const std::string& size, const std::string& mkfs, const std::string& options,
                                 const std::string& type) {
  if (auto why = prepare(); !why.empty()) return why;
  const std::string program = mkfs.substr(0, mkfs.find(' '));
  if (!run("command -v " + program)) return program + " is not installed";
  const std::string image = scratch_.path("image");
  if (!run("truncate -s " + size + " '" + image + "' && " + mkfs + " '" + image + "'")) {
    ADD_FAILURE() << mkfs << " failed";
    return mkfs + " failed";
  }
  if (!run("mount" + (type.empty() ? "" : " -t " + type) + " -o loop" + (options.empty() ? "" : "," + options) + " '" +
           image + "' '" + dir_ + "'"))
    return "mounting a loop device is not permitted here";
  mounted_ = true;
  return "";
}

std::string Mounted::mount_without_unnamed_files(const std::string& size) {
  if (auto why = prepare(); !why.empty()) return why;
  if (!run("command -v fuse2fs")) return "fuse2fs is not installed";
  const std::string image = scratch_.path("image");
  if (!run("truncate -s " + size + " '" + image + "' && mkfs.ext2 -q -F '" + image + "'")) {
    ADD_FAILURE() << "mkfs.ext2 failed";
    return "mkfs.ext2 failed";
  }
  // hard_remove: a file removed while open goes at once, as on a disk,
  // instead of being hidden under a .fuse_hidden name until it is closed.
  if (!run("fuse2fs '" + image + "' '" + dir_ + "' -o rw,hard_remove"))
    return "mounting through FUSE is not permitted here";
  mounted_ = true;
  // The folder as empty as any other a test starts in.
  ::rmdir(path("lost+found").c_str());
  return "";
}

std::string Mounted::mount_fuse_image(const std::string& size, const std::string& mkfs, const std::string& mount) {
  if (auto why = prepare(); !why.empty()) return why;
  for (const std::string& command : {mkfs, mount}) {
    std::string program = command.substr(0, command.find(' '));
    // mount -t TYPE runs the helper mount.TYPE, which is what must be there.
    if (const std::size_t type = command.find(" -t "); program == "mount" && type != std::string::npos)
      program = "mount." + command.substr(type + 4, command.find(' ', type + 4) - type - 4);
    if (!run("command -v " + program)) return program + " is not installed";
  }
  if (!run("test -e /dev/fuse")) return "this machine has no /dev/fuse";
  const std::string image = scratch_.path("image");
  if (!run("truncate -s " + size + " '" + image + "' && " + mkfs + " '" + image + "'")) {
    ADD_FAILURE() << mkfs << " failed";
    return mkfs + " failed";
  }
  if (!run(mount + " '" + image + "' '" + dir_ + "'")) return "mounting through FUSE is not permitted here";
  mounted_ = true;
  return "";
}

std::string Mounted::mount_kernel_image(const std::string& size, const std::string& mkfs, const std::string& type,
                                        const std::string& options) {
  std::ifstream known("/proc/filesystems");
  std::string line;
  bool found = false;
  while (std::getline(known, line)) {
    std::istringstream words(line);
    std::string word, last;
    while (words >> word) last = word;
    found = found || last == type;
  }
  if (!found) return "this kernel has no " + type + " (no module for it)";
  return mount_image(size, mkfs, options, type);
}
