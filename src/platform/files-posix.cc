#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/files.h"

namespace platform {

std::string describe_error(int code) { return ::strerror(code); }

bool File::fail() {
  error_ = errno;
  return false;
}

File File::open_for_reading(const Name& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return File(-1, false, errno);
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    return File(-1, false, EISDIR);
  }
  return File(fd, true, 0);
}

File File::open_for_writing(const Name& name) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return File(-1, false, errno);
  return File(fd, true, 0);
}

File File::create_temporary_beside(const Name& target, Name& temp_name) {
  // "<name>.cleave-partial-XXXXXX": plain to see for what it is, and its
  // extension is never that of a part.
  static constexpr std::string_view kTag = ".cleave-partial-XXXXXX";
  Name directory = directory_of(target);
  Name file = file_name_of(target);
  if (file.size() + kTag.size() > NAME_MAX) file.resize(NAME_MAX - kTag.size());
  Name pattern = directory + file + Name(kTag);
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return File(-1, false, errno);
  temp_name = pattern;
  return File(fd, true, 0);
}

namespace {

bool same_inode(int fd, const struct stat& theirs) {
  struct stat mine {};
  return ::fstat(fd, &mine) == 0 && mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

}  // namespace

bool File::same_file_as(const File& other) const {
  struct stat theirs {};
  return ::fstat(other.handle_, &theirs) == 0 && same_inode(handle_, theirs);
}

bool File::same_file_as(const Name& name) const {
  struct stat theirs {};
  return ::stat(name.c_str(), &theirs) == 0 && same_inode(handle_, theirs);
}

bool File::regular_size(std::uint64_t& size) const {
  struct stat info {};
  if (::fstat(handle_, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

bool File::truncate() {
  // A file that is empty already is left alone: on ext4 a truncation makes
  // the close flush the file, which slows a split of many new parts.
  struct stat info {};
  if (::fstat(handle_, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) return true;
  return ::ftruncate(handle_, 0) == 0 || fail();
}

bool File::take_permissions_of(const Name& replaced) {
  struct stat info {};
  mode_t mode;
  if (::stat(replaced.c_str(), &info) == 0) {
    mode = info.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  return ::fchmod(handle_, mode) == 0 || fail();
}

bool File::sync() { return ::fsync(handle_) == 0 || fail(); }

bool File::close() {
  if (!open_) return true;
  open_ = false;
  // Linux releases the descriptor even when close reports an error.
  return ::close(handle_) == 0 || errno == EINTR || fail();
}

FileStatus status_of(const Name& name) {
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0) {
    int reason = errno;
    if (reason == ENOENT && ::lstat(name.c_str(), &info) != 0) return {FileStatus::Kind::missing, 0, ENOENT};
    return {FileStatus::Kind::unreachable, 0, reason};
  }
  if (S_ISDIR(info.st_mode)) return {FileStatus::Kind::directory, 0, EISDIR};
  auto kind = S_ISREG(info.st_mode) ? FileStatus::Kind::regular : FileStatus::Kind::other;
  return {kind, static_cast<std::uint64_t>(info.st_size), 0};
}

int remove_name(const Name& name) { return ::unlink(name.c_str()) == 0 ? 0 : errno; }

int replace_name(const Name& from, const Name& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }

int list_directory(const Name& directory, const std::function<void(const Name&)>& each) {
  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return errno;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    each(Name(entry->d_name));
    errno = 0;
  }
  int reason = errno;
  ::closedir(dir);
  return reason;
}

}  // namespace platform
