#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>

#include "platform/error.h"
#include "platform/files.h"

namespace platform {

std::string describe_error(int code) { return ::strerror(code); }

bool File::fail() {
  error_ = errno;
  return false;
}

File File::open_for_reading(const Name& name, bool without_waiting) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | (without_waiting ? O_NONBLOCK : 0));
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

namespace {

// "<name>.cleave-partial-XXXXXX": plain to see for what it is, and its
// extension is never that of a part. The name is cut so that the whole
// stays within the 255-byte limit of a name in a folder.
constexpr std::string_view kTemporaryTag = ".cleave-partial-XXXXXX";

Name temporary_pattern(const Name& target) {
  Name directory = directory_of(target);
  Name file = file_name_of(target);
  if (file.size() + kTemporaryTag.size() > NAME_MAX) file.resize(NAME_MAX - kTemporaryTag.size());
  return directory + file + Name(kTemporaryTag);
}

// A pattern's X's replaced by random letters and digits.
Name fill_pattern(Name pattern) {
  static std::minstd_rand mix(std::random_device{}());
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (std::size_t at = pattern.size() - 6; at < pattern.size(); ++at) pattern[at] = kLetters[mix() % 62];
  return pattern;
}

mode_t current_umask() {
  // umask can only be read by setting it; read once, before any thread runs.
  static const mode_t mask = [] {
    mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
  return mask;
}

// The folder name stands in, for the calls that take a folder.
Name folder_of(const Name& name) {
  Name directory = directory_of(name);
  return directory.empty() ? Name(".") : directory;
}

}  // namespace

File File::create_temporary_beside(const Name& target, Name& temp_name) {
  Name pattern = temporary_pattern(target);
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return File(-1, false, errno);
  temp_name = pattern;
  return File(fd, true, 0);
}

File File::create_new(const Name& name, unsigned permissions) {
  // O_EXCL with O_NOFOLLOW never opens what stands at the name: not a link
  // (followed, it would write into the file it points to), not another
  // user's file (it would keep her ownership), not a FIFO (the open would
  // hang). What stands there is removed and the creation tried again; a
  // few rounds, in case someone keeps putting things back.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int reason = EEXIST;
  for (int attempt = 0; attempt < 8 && reason == EEXIST; ++attempt) {
    int fd = ::open(name.c_str(), flags, static_cast<mode_t>(permissions & 0777));
    if (fd >= 0) return File(fd, true, 0);
    reason = errno;
    if (reason != EEXIST) break;
    struct stat info {};
    if (::lstat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return File(-1, false, EISDIR);
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) return File(-1, false, errno);
  }
  return File(-1, false, reason);
}

File File::create_pending_beside(const Name& target, unsigned permissions) {
  const mode_t mode = static_cast<mode_t>(permissions & 0777);
  int fd = ::open(folder_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd >= 0) {
    // Naming it later goes through /proc; without /proc it stays unnamed for
    // good, so the named fallback is taken instead.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::access(self.c_str(), F_OK) == 0) {
      File file(fd, true, 0);
      file.pending_ = true;
      return file;
    }
    ::close(fd);
  }
  // The file system has no unnamed files (FAT, NFS, older kernels): an
  // exclusive temporary name, which a kill -9 leaves behind.
  Name pattern = temporary_pattern(target);
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return File(-1, false, errno);
  File file(fd, true, 0);
  file.pending_ = true;
  file.pending_name_ = pattern;
  if (::fchmod(fd, mode & ~current_umask()) != 0) {
    file.fail();
    file.discard();
    file.close();
    return File(-1, false, file.error_);
  }
  return file;
}

int File::publish_as(const Name& target) {
  if (!pending_) return EINVAL;
  if (!pending_name_.empty()) {
    // Closed before it takes the name, so that a failure the system reports
    // only on close (NFS) never shows under the final name.
    if (!close()) return error_;
    if (::rename(pending_name_.c_str(), target.c_str()) != 0) return errno;
    pending_ = false;
    pending_name_.clear();
    return 0;
  }
  {
    // Unnamed: a link straight to the target when nothing stands there,
    // which no crash can leave half-done ...
    std::string self = "/proc/self/fd/" + std::to_string(handle_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      pending_ = false;
      return close() ? 0 : error_;
    }
    if (errno != EEXIST) return errno;
    // ... else under a temporary name, then moved over what stands there.
    // A kill -9 between the two steps leaves the temporary name behind.
    Name pattern = temporary_pattern(target);
    int reason = EEXIST;
    for (int attempt = 0; attempt < 100 && reason == EEXIST; ++attempt) {
      Name candidate = fill_pattern(pattern);
      reason = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
      if (reason == 0) pending_name_ = candidate;
    }
    if (reason != 0) return reason;
  }
  if (::rename(pending_name_.c_str(), target.c_str()) != 0) return errno;
  pending_ = false;
  pending_name_.clear();
  return close() ? 0 : error_;
}

void File::discard() {
  if (pending_ && !pending_name_.empty()) ::unlink(pending_name_.c_str());
  pending_ = false;
  pending_name_.clear();
}

bool File::info(FileInfo& into) const {
  struct stat info {};
  if (::fstat(handle_, &info) != 0) {
    const_cast<File*>(this)->error_ = errno;
    return false;
  }
  into.regular = S_ISREG(info.st_mode);
  into.size = static_cast<std::uint64_t>(info.st_size);
  into.allocated = static_cast<std::uint64_t>(info.st_blocks) * 512;
  into.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  into.changed_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
  into.permissions = info.st_mode & 07777;
  into.owner = info.st_uid;
  into.group = info.st_gid;
  return true;
}

int File::try_lock() {
  // flock is advisory: other programs may still read and write; only
  // another cleave, which asks for the same lock, is kept out.
  return ::flock(handle_, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

bool File::set_length(std::uint64_t length) { return ::ftruncate(handle_, static_cast<off_t>(length)) == 0 || fail(); }

bool File::take_ownership_of(const FileInfo& replaced) {
  // Owner first: a change of owner clears the setuid and setgid bits.
  // Only root may give a file away; for anyone else the owner stays theirs
  // and the group is kept where they belong to it.
  if (::fchown(handle_, static_cast<uid_t>(replaced.owner), static_cast<gid_t>(replaced.group)) != 0 &&
      ::fchown(handle_, static_cast<uid_t>(-1), static_cast<gid_t>(replaced.group)) != 0) {
    // Neither is allowed: the new file stays the process's own.
  }
  return ::fchmod(handle_, replaced.permissions & 0777) == 0 || fail();
}

bool File::narrow_permissions(unsigned allowed) {
  struct stat info {};
  if (::fstat(handle_, &info) != 0) return fail();
  mode_t narrowed = info.st_mode & 07777 & static_cast<mode_t>(allowed);
  return narrowed == (info.st_mode & 07777) || ::fchmod(handle_, narrowed) == 0 || fail();
}

namespace {

bool same_inode(int fd, const struct stat& theirs) {
  struct stat mine {};
  return ::fstat(fd, &mine) == 0 && mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

}  // namespace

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

bool File::sync() { return ::fsync(handle_) == 0 || fail(); }

bool File::close() {
  if (!open_) return true;
  open_ = false;
  // Linux releases the descriptor even when close reports an error.
  return ::close(handle_) == 0 || errno == EINTR || fail();
}

namespace {

FileStatus status_from(const struct stat& info) {
  FileStatus status;
  status.kind = S_ISDIR(info.st_mode)   ? FileStatus::Kind::directory
                : S_ISREG(info.st_mode) ? FileStatus::Kind::regular
                                        : FileStatus::Kind::other;
  if (status.kind == FileStatus::Kind::directory) status.error = EISDIR;
  status.size = status.kind == FileStatus::Kind::regular ? static_cast<std::uint64_t>(info.st_size) : 0;
  status.permissions = info.st_mode & 07777;
  status.owner = info.st_uid;
  status.group = info.st_gid;
  return status;
}

}  // namespace

FileStatus status_of(const Name& name) {
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0) {
    int reason = errno;
    if (reason == ENOENT && ::lstat(name.c_str(), &info) != 0) return {FileStatus::Kind::missing, 0, ENOENT};
    return {FileStatus::Kind::unreachable, 0, reason};
  }
  return status_from(info);
}

FileStatus link_status_of(const Name& name) {
  struct stat info {};
  if (::lstat(name.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {FileStatus::Kind::missing, 0, errno};
    return {FileStatus::Kind::unreachable, 0, errno};
  }
  return status_from(info);
}

Obstacle obstacle_to_replacing(const Name& name) {
  struct stat info {};
  if (::lstat(name.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return {Obstacle::Kind::unreachable, errno};
  }
  if (S_ISDIR(info.st_mode)) return {Obstacle::Kind::directory, EISDIR};
  // In a sticky folder (/tmp) only the owner of a file, of the folder, or
  // root may remove it: another user's file there cannot be replaced.
  struct stat folder {};
  uid_t me = ::geteuid();
  if (me != 0 && ::stat(folder_of(name).c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) && info.st_uid != me &&
      folder.st_uid != me)
    return {Obstacle::Kind::unreachable, EPERM};
  return {};
}

int check_folder_writable(const Name& name) {
  return ::faccessat(AT_FDCWD, folder_of(name).c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int check_name_length(const Name& name) {
  // The folder's own limit where it tells one (eCryptfs takes 143 bytes),
  // else the usual 255.
  long limit = ::pathconf(folder_of(name).c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = NAME_MAX;
  return file_name_of(name).size() > static_cast<std::size_t>(limit) ? ENAMETOOLONG : 0;
}

void carry_origin_mark(const Name&, File&) {}  // POSIX file systems keep no such mark

int is_a_directory_error() { return EISDIR; }

bool is_busy_error(int error) { return error == EWOULDBLOCK || error == EAGAIN; }

int remove_name(const Name& name) { return ::unlink(name.c_str()) == 0 ? 0 : errno; }

int list_directory(const Name& directory, const std::function<void(const Name&)>& each) {
  // Closed however the walk ends: each may throw when memory runs out.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.empty() ? "." : directory.c_str()), ::closedir);
  if (!dir) return errno;
  errno = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    each(Name(entry->d_name));
    errno = 0;
  }
  return errno;
}

}  // namespace platform
