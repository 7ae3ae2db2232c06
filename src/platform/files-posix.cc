// The POSIX primitives of files.h, each relative to an open folder.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/fault_plan.h"
#include "platform/files.h"
#include "platform/folder_case.h"
#include "platform/lengthen-posix.h"
#include "platform/workers.h"

namespace platform {

// kLinkOfAnotherUser and kLinkOnToAnotherUsersLink are worded by the
// messages above the platform.
std::string describe_error(int code) { return ::strerror(code); }

struct DirectoryHandle {
  int fd = -1;
  ~DirectoryHandle() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// The file systems the layer tells apart, by statfs's f_type (their
// magic numbers, as linux/magic.h and the drivers give them).
constexpr unsigned long kExt = 0xef53;  // ext2, ext3 and ext4 share it
constexpr unsigned long kXfs = 0x58465342;
constexpr unsigned long kBtrfs = 0x9123683e;
constexpr unsigned long kTmpfs = 0x01021994;
constexpr unsigned long kRamfs = 0x858458f6;
constexpr unsigned long kF2fs = 0xf2f52010;
constexpr unsigned long kFat = 0x4d44;  // vfat and msdos
constexpr unsigned long kExfat = 0x2011bab0;
constexpr unsigned long kNtfs = 0x5346544e;  // the old driver
constexpr unsigned long kNtfs3 = 0x7366746e;
constexpr unsigned long kFuse = 0x65735546;  // fuseblk too: fusefat, exfat-fuse, ntfs-3g, sshfs
constexpr unsigned long kNfs = 0x6969;
constexpr unsigned long kCifs = 0xff534d42;
constexpr unsigned long kSmb = 0x517b;
constexpr unsigned long kSmb2 = 0xfe534d42;

int fd_of(const DirectoryHandle& folder) { return folder.fd; }

// An empty entry is the folder itself.
const char* entry_path(const Name& entry) { return entry.empty() ? "." : entry.c_str(); }

// FUSE reports a birth time of 0 where the file system below keeps none.
std::uint64_t birth_of(const struct statx& info) {
  if (!(info.stx_mask & STATX_BTIME)) return 0;
  return static_cast<std::uint64_t>(info.stx_btime.tv_sec) * 1000000000 + info.stx_btime.tv_nsec;
}

// An open file's status, as File::info gives it.
void fill_info(const struct statx& info, FileInfo& into) {
  into.regular = S_ISREG(info.stx_mode);
  into.size = info.stx_size;
  into.allocated = info.stx_blocks * 512;
  into.modified_ns = static_cast<std::int64_t>(info.stx_mtime.tv_sec) * 1000000000 + info.stx_mtime.tv_nsec;
  into.changed_ns = static_cast<std::int64_t>(info.stx_ctime.tv_sec) * 1000000000 + info.stx_ctime.tv_nsec;
  into.permissions = info.stx_mode & 07777;
  into.owner = info.stx_uid;
  into.group = info.stx_gid;
  into.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  into.inode = info.stx_ino;
  into.birth = birth_of(info);
}

FileStatus status_from(const struct statx& info) {
  FileStatus status;
  const mode_t mode = info.stx_mode;
  status.kind = S_ISDIR(mode)   ? FileStatus::Kind::directory
                : S_ISREG(mode) ? FileStatus::Kind::regular
                : S_ISLNK(mode) ? FileStatus::Kind::link
                                : FileStatus::Kind::other;
  if (status.kind == FileStatus::Kind::directory) status.error = EISDIR;
  status.size = status.kind == FileStatus::Kind::regular ? info.stx_size : 0;
  status.permissions = mode & 07777;
  status.owner = info.stx_uid;
  status.group = info.stx_gid;
  status.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  status.inode = info.stx_ino;
  if (status.kind == FileStatus::Kind::regular) status.allocated = info.stx_blocks * 512;
  status.links = info.stx_nlink;
  status.birth = birth_of(info);
  constexpr std::uint64_t kUnchangeable = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  status.unchangeable = (info.stx_attributes & kUnchangeable) != 0;
  status.mount_point = (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return status;
}

}  // namespace

Directory Directory::open(const Name& path) {
  Directory folder;
  const char* where = path.empty() ? "." : path.c_str();
  int fd = ::open(where, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder one may enter but not read still takes names; only its
  // listing fails then.
  if (fd < 0 && errno == EACCES) fd = ::open(where, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    folder.error_ = errno;
    return folder;
  }
  folder.handle_ = std::make_shared<DirectoryHandle>();
  folder.handle_->fd = fd;
  return folder;
}

namespace {

// Links followed on the way to one file before ELOOP, as the kernel's own
// limit (MAXSYMLINKS).
constexpr int kMostLinks = 40;

// Opens path from folder the way the system would, but one name at a time
// and never through a link that is not the user's own: each step is opened
// O_PATH | O_NOFOLLOW, so that the link looked at is the one read, and the
// last name is opened O_NOFOLLOW, so that a link put there meanwhile is seen
// on the next round instead of followed. A link anywhere on the way counts
// (a folder on the path, a link onto a link), as the kernel's
// protected_symlinks checks every link it follows. Returns the descriptor,
// or -1 with the reason in reason.
int open_without_foreign_links(int folder, std::string path, int flags, int& reason_out) {
  int at = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (at < 0) {
    reason_out = errno;
    return -1;
  }
  int links = 0;
  std::size_t next = 0;  // where the name still to resolve starts in path
  auto fail = [&at, &reason_out](int reason) {
    ::close(at);
    reason_out = reason;
    return -1;
  };
  auto step_to = [&at](int fd) {
    ::close(at);
    at = fd;
  };
  for (;;) {
    while (next < path.size() && path[next] == '/') ++next;
    const std::size_t end = std::min(path.find('/', next), path.size());
    const std::string name = path.substr(next, end - next);
    const bool last = path.find_first_not_of('/', end) == std::string::npos;
    if (name.empty()) return fail(EISDIR);  // a path that ends on a folder
    int step = ::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (step < 0) return fail(errno);
    struct stat info {};
    if (::fstat(step, &info) != 0) {
      int reason = errno;
      ::close(step);
      return fail(reason);
    }
    if (S_ISLNK(info.st_mode)) {
      char target[4097];
      ssize_t length = -1;
      int reason = 0;
      if (++links > kMostLinks)
        reason = ELOOP;
      else if (info.st_uid != ::geteuid())
        reason = links == 1 ? kLinkOfAnotherUser : kLinkOnToAnotherUsersLink;
      else if ((length = ::readlinkat(step, "", target, sizeof target - 1)) < 0)
        reason = errno;
      ::close(step);
      if (reason != 0) return fail(reason);
      // The link's target takes its place in what is left to resolve; an
      // absolute one starts again at the root.
      path = std::string(target, static_cast<std::size_t>(length)) + (last ? "" : path.substr(end));
      next = 0;
      if (!path.empty() && path[0] == '/') {
        int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return fail(errno);
        step_to(root);
      }
      continue;
    }
    if (!last) {
      if (!S_ISDIR(info.st_mode)) {
        ::close(step);
        return fail(ENOTDIR);
      }
      step_to(step);
      next = end;
      continue;
    }
    ::close(step);
    int fd = ::openat(at, name.c_str(), flags | O_NOFOLLOW);
    // A link put at the last name since it was looked at: round again.
    if (fd < 0 && errno == ELOOP && links <= kMostLinks) {
      ++links;
      continue;
    }
    if (fd < 0) return fail(errno);
    ::close(at);
    return fd;
  }
}

}  // namespace

File Directory::open_for_reading(const Name& entry, bool without_waiting) const {
  if (int error = planned_fault(Operation::open)) return File::failed(error);
  const int dir = fd_of(*handle_);
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (without_waiting ? O_NONBLOCK : 0);
  int fd = ::openat(dir, entry_path(entry), flags | O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP) {
    // A link: followed only when it, and every link it leads through, is
    // the user's own.
    int reason = 0;
    fd = open_without_foreign_links(dir, entry, flags, reason);
    if (fd < 0) return File::failed(reason);
  }
  if (fd < 0) return File::failed(errno);
  // Its status is kept: a join looks at each part's size and times before
  // its copy, and the hint to read it ahead at its device.
  struct statx info {};
  const bool known = ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &info) == 0;
  if (known && S_ISDIR(info.stx_mode)) {
    ::close(fd);
    return File::failed(EISDIR);
  }
  File file(fd, true, 0);
  if (known) {
    fill_info(info, file.kept_);
    file.kept_known_ = true;
  }
  return file;
}

File Directory::create_exclusive(const Name& name, unsigned permissions, const Name*, bool* deleted_on_close) const {
  if (deleted_on_close) *deleted_on_close = false;
  if (int error = planned_fault(Operation::create)) return File::failed(error);
  int fd = ::openat(fd_of(*handle_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(permissions & 0777));
  if (fd < 0) return File::failed(errno);
  return File(fd, true, 0);
}

File Directory::open_made(const Name& name) const {
  if (int error = planned_fault(Operation::open)) return File::failed(error);
  int fd = ::openat(fd_of(*handle_), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return File::failed(errno);
  return File(fd, true, 0);
}

File Directory::create_unnamed(unsigned permissions) const {
  if (int error = planned_fault(Operation::create_unnamed)) return File::failed(error);
  int fd = ::openat(fd_of(*handle_), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(permissions & 0777));
  if (fd < 0) return File::failed(errno);
  // Naming it may go through /proc; without /proc it could stay unnamed for
  // good, so the named way is taken instead.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::access(self.c_str(), F_OK) != 0) {
    ::close(fd);
    return File::failed(EOPNOTSUPP);
  }
  return File(fd, true, 0);
}

File Directory::create_scratch() const {
  if (int error = planned_fault(Operation::scratch)) return File::failed(error);
  // Never named, so /proc is not needed; the file system must have
  // O_TMPFILE all the same. Where the folder's has not (FAT, FUSE, NFS
  // before 4.2), the temporary folder's may.
  int fd = ::openat(fd_of(*handle_), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    const char* temporary = std::getenv("TMPDIR");
    fd = ::open(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  }
  if (fd < 0) return File::failed(errno);
  return File(fd, true, 0);
}

int Directory::name_unnamed(File& file, const Name& name) const {
  if (int error = planned_fault(Operation::link)) return error;
  if (::linkat(file.handle(), "", fd_of(*handle_), name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return errno;
  std::string self = "/proc/self/fd/" + std::to_string(file.handle());
  return ::linkat(AT_FDCWD, self.c_str(), fd_of(*handle_), name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int Directory::name_pending(File& file, const Name& source, const Name& target, bool replace, bool) const {
  if (!file.close()) return file.error();
  if (int error = planned_fault(Operation::rename)) return error;
  const int dir = fd_of(*handle_);
  if (!replace) {
    // RENAME_NOREPLACE fails on a taken name in the same step. The kernel
    // looks for one itself before it asks the file system, which may not
    // have the flag (NFS, many FUSE ones: EINVAL); then a look at the
    // name and the plain rename follow, and only a name taken in between is
    // still replaced.
    if (::renameat2(dir, source.c_str(), dir, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (status(target, false).kind != FileStatus::Kind::missing) return EEXIST;
  }
  return ::renameat(dir, source.c_str(), dir, target.c_str()) == 0 ? 0 : errno;
}

int Directory::remove(const Name& name) const {
  if (int error = planned_fault(Operation::remove)) return error;
  return ::unlinkat(fd_of(*handle_), name.c_str(), 0) == 0 ? 0 : errno;
}

FileStatus Directory::status(const Name& entry, bool follow) const {
  if (int error = planned_fault(Operation::status)) return {FileStatus::Kind::unreachable, 0, error};
  const int dir = fd_of(*handle_);
  struct statx info {};
  const int flags = AT_NO_AUTOMOUNT | (follow ? 0 : AT_SYMLINK_NOFOLLOW) | (entry.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(dir, entry.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
    int reason = errno;
    if (reason == ENOENT || reason == ENOTDIR) {
      // A link that leads nowhere exists, but what it leads to cannot be opened.
      struct stat link {};
      if (!follow || ::fstatat(dir, entry.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0)
        return {FileStatus::Kind::missing, 0, reason};
    }
    FileStatus status;
    status.kind = FileStatus::Kind::unreachable;
    status.error = reason;
    return status;
  }
  FileStatus status = status_from(info);
  constexpr std::uint64_t kUnchangeable = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  const bool flagged_kind = status.kind == FileStatus::Kind::regular || status.kind == FileStatus::Kind::directory;
  if (flagged_kind && (info.stx_attributes_mask & kUnchangeable) != kUnchangeable) {
    // A file system that does not report the flags through statx may still
    // have them (FS_IOC_GETFLAGS, ext2 on).
    int fd = ::openat(dir, entry_path(entry), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd >= 0) {
      int flags_seen = 0;
      if (::ioctl(fd, FS_IOC_GETFLAGS, &flags_seen) == 0)
        status.unchangeable = (flags_seen & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
      ::close(fd);
    }
  }
  if (!(info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && !entry.empty()) {
    // Before Linux 5.8: a mount shows as another device than the folder's.
    struct stat self {};
    if (::fstat(dir, &self) == 0 && self.st_dev != status.device) status.mount_point = true;
  }
  return status;
}

FileStatus Directory::own_status() const { return status(Name(), false); }

int Directory::probe_writable(const Name&) const {
  // A creation, as the table fails one: the check stands for the parts.
  if (int error = planned_fault(Operation::create)) return error;
  return ::faccessat(fd_of(*handle_), ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int Directory::probe_removable(const Name&) const { return 0; }

// Linux encrypts by folder (fscrypt), which new files take by themselves.
int Directory::carry_storage(const std::string&) const { return 0; }

namespace {

// A hash of entry (FNV-1a), for a lock's name or place that must be short.
std::uint64_t hash_of(const Name& entry) {
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : entry) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

// Takes the shared lock on the byte of the folder held as dir that stands
// for entry, through a handle of the folder's own, and asks whether another
// holds it as well. Returns the handle, -1 where the lock cannot be had
// (no read access, a file system without such locks), or -2 when it is
// busy. Two runs that take it at the same moment both find it busy: both
// refuse, neither overlaps.
int lock_folder_range(int dir, const Name& entry) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const std::uint64_t hash = hash_of(entry);
  struct flock mine {};
  mine.l_type = F_RDLCK;
  mine.l_whence = SEEK_SET;
  mine.l_start = static_cast<off_t>(hash >> 2);  // within off_t, past the end of nothing
  mine.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &mine) != 0) {
    ::close(fd);
    return -1;
  }
  struct flock other = mine;
  other.l_type = F_WRLCK;  // in the way of a write lock: any other's lock on the byte
  if (::fcntl(fd, F_OFD_GETLK, &other) == 0 && other.l_type != F_UNLCK) {
    ::close(fd);
    return -2;
  }
  return fd;
}

}  // namespace

NameLock Directory::lock_name(const Name& entry) const {
  NameLock lock;
  if ((lock.error_ = planned_fault(Operation::lock)) != 0) return lock;
  const int range = lock_folder_range(fd_of(*handle_), entry);
  if (range == -2) {
    lock.error_ = EWOULDBLOCK;
    return lock;
  }
  if (range >= 0) {
    lock.range_handle_ = range;
    lock.range_held_ = true;
  }
  struct stat self {};
  if (::fstat(fd_of(*handle_), &self) != 0) {
    lock.error_ = errno;
    return lock;
  }
  // An abstract socket name: no file, and the kernel frees it when the
  // process ends, however it ends. The folder is named by its device and
  // inode, however the path to it was spelled; a long entry by its start
  // and a hash of the whole.
  std::string name = "cleave-lock/" + std::to_string(self.st_dev) + "/" + std::to_string(self.st_ino) + "/";
  struct sockaddr_un address {};
  const std::size_t room = sizeof address.sun_path - 1 - name.size();
  if (entry.size() <= room) {
    name.append(entry);
  } else {
    name.append(entry.substr(0, room - 21)).append("#").append(std::to_string(hash_of(entry)));
  }
  address.sun_family = AF_UNIX;
  ::memcpy(address.sun_path + 1, name.data(), name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    lock.error_ = errno;
    return lock;
  }
  const socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const struct sockaddr*>(&address), length) != 0) {
    lock.error_ = errno;
    ::close(fd);
    return lock;
  }
  lock.handle_ = fd;
  lock.held_ = true;
  return lock;
}

void NameLock::release() {
  if (held_) ::close(handle_);
  if (range_held_) ::close(range_handle_);
  held_ = range_held_ = false;
}

namespace {

// The options a mount of device shows in /proc/self/mountinfo, its own
// (the super block's) after the type, each between commas, "" where it is
// not found; its type into type where asked.
std::string mount_options(dev_t device, std::string* type = nullptr) {
  std::ifstream mounts("/proc/self/mountinfo");
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::string line, found;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers;
    fields >> id >> parent >> numbers;
    const std::size_t tail = line.find(" - ");
    if (numbers != wanted || tail == std::string::npos) continue;
    std::istringstream rest(line.substr(tail + 3));
    std::string kind, source, options;
    rest >> kind >> source >> options;
    found = "," + options + ",";
    if (type) *type = kind;
  }
  return found;
}

// How a folder whose file system does not say compares names, found by
// looking: an entry with an ASCII letter is looked up with its letters'
// case turned over. Missing: the folder tells them apart. There, and not
// itself listed (FUSE gives each spelling a node of its own, so the inode
// cannot tell): the folder takes the two for one. Unknown where no entry
// has a letter or the folder cannot be read.
FolderCase case_by_looking(int dir) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FolderCase::unknown;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return FolderCase::unknown;
  }
  auto turned = [](std::string name) {
    for (char& c : name)
      if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
      else if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    return name;
  };
  std::string probe;
  while (dirent* found = ::readdir(listing)) {
    std::string name = found->d_name;
    if (turned(name) != name) {
      probe = turned(name);
      break;
    }
  }
  FolderCase answer = FolderCase::unknown;
  struct stat seen {};
  if (!probe.empty()) {
    if (::fstatat(dir, probe.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      answer = errno == ENOENT ? FolderCase::sensitive : FolderCase::unknown;
    } else {
      answer = FolderCase::blind;
      ::rewinddir(listing);
      while (dirent* found = ::readdir(listing))
        if (probe == found->d_name) answer = FolderCase::sensitive;  // a file of its own
    }
  }
  ::closedir(listing);
  return answer;
}

}  // namespace

FolderCase Directory::folder_case() const {
  const int dir = fd_of(*handle_);
  // An ext4 or f2fs folder made to fold case (chattr +F) says so itself;
  // an O_PATH handle takes no ioctl, and keeps the file system's answer.
  int flags = 0;
  if (::ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL)) return FolderCase::blind;
  struct statfs kind {};
  if (::fstatfs(dir, &kind) != 0) return FolderCase::sensitive;
  switch (static_cast<unsigned long>(kind.f_type)) {
    case kFat:
    case kExfat:
      return FolderCase::blind;
    case kNtfs:     // NTFS, the old driver: blind unless case_sensitive=yes
    case kNtfs3: {  // NTFS, ntfs3: sensitive unless nocase
      struct stat self {};
      if (::fstat(dir, &self) != 0) return FolderCase::unknown;
      const std::string options = mount_options(self.st_dev);
      if (static_cast<unsigned long>(kind.f_type) == kNtfs3)
        return options.find(",nocase,") != std::string::npos ? FolderCase::blind : FolderCase::sensitive;
      for (const char* yes : {",case_sensitive=yes,", ",case_sensitive=true,", ",case_sensitive=1,"})
        if (options.find(yes) != std::string::npos) return FolderCase::sensitive;
      return FolderCase::blind;
    }
    case kFuse:  // FUSE (fusefat, exfat-fuse, ntfs-3g with ignore_case, sshfs): only looking tells
    case kSmb:   // SMB, CIFS, SMB2: as the server's folder compares
    case kCifs:
    case kSmb2:
      return case_by_looking(dir);
    default:
      return FolderCase::sensitive;
  }
}

unsigned Directory::writers_it_takes() const {
  struct statfs kind {};
  if (::fstatfs(fd_of(*handle_), &kind) != 0) return 0;
  switch (static_cast<unsigned long>(kind.f_type)) {
    case kFat:
    case kExfat:
    case kNtfs:
    case kNtfs3:
    case kFuse:  // FUSE, fuseblk too: fusefat, exfat-fuse, ntfs-3g, sshfs
    case kNfs:
    case kCifs:
    case kSmb2:
    case kSmb:
      return 1;
    default:
      return 0;
  }
}

bool Directory::on_rotational_disk() const {
  struct stat self {};
  if (::fstat(fd_of(*handle_), &self) != 0) return false;
  // A partition has no queue of its own: its disk's is one folder up.
  const std::string device =
      "/sys/dev/block/" + std::to_string(major(self.st_dev)) + ":" + std::to_string(minor(self.st_dev));
  const bool partition = ::access((device + "/partition").c_str(), F_OK) == 0;
  std::ifstream rotational(device + (partition ? "/../queue/rotational" : "/queue/rotational"));
  int spins = 0;
  return rotational >> spins && spins == 1;
}

std::size_t Directory::longest_entry() const {
  long limit = ::fpathconf(fd_of(*handle_), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : kLongestEntry;
}

int Directory::sync_entries() const {
  if (int error = planned_fault(Operation::sync)) return error;
  // EBADF: a folder that may be entered but not read, held O_PATH, which
  // cannot be synced; its file system then keeps the names as it does.
  return ::fsync(fd_of(*handle_)) == 0 || errno == EINVAL || errno == EBADF ? 0 : errno;
}

bool Directory::free_space(FreeSpace& into) const {
  struct statvfs room {};
  struct statfs kind {};
  if (::fstatvfs(fd_of(*handle_), &room) != 0 || ::fstatfs(fd_of(*handle_), &kind) != 0) return false;
  const std::uint64_t unit = room.f_frsize != 0 ? room.f_frsize : room.f_bsize;
  // A file system that reports no size at all (fusefat answers statvfs
  // with zero blocks) says nothing of its room: unknown, not full.
  if (unit == 0 || room.f_blocks == 0) return false;
  into.block = unit;
  const std::uint64_t blocks = room.f_bavail;
  into.available = blocks > UINT64_MAX / unit ? UINT64_MAX : blocks * unit;
  into.per_file = 0;
  const auto type = static_cast<unsigned long>(kind.f_type);
  into.keeps_holes = type == kExt || type == kXfs || type == kBtrfs || type == kTmpfs || type == kF2fs;
  // ext2/3/4 and tmpfs fix their number of inodes when they are made: a
  // set of many small parts can run out of them with blocks to spare.
  into.files = (type == kExt || type == kTmpfs) && room.f_files != 0 ? room.f_favail : FreeSpace::kUnlimited;
  switch (type) {
    case kExt:  // ext2, ext3, ext4: an allocation that finds none forces the journal's commit and retries
    case kTmpfs:
    case kRamfs:
    case kFat:
    case kExfat:
    case kNtfs3:
      into.given_back_at_once = true;
      break;
    default:
      // XFS frees a removed file's blocks in the background, btrfs at the
      // transaction's commit, FUSE and network file systems as their
      // server does; XFS and btrfs also make inodes from free space.
      into.per_file = 512;
      into.given_back_at_once = false;
      break;
  }
  return true;
}

bool Directory::held_open_elsewhere(const Name& entry) const {
  const int fd = ::openat(fd_of(*handle_), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  // EAGAIN: held; EACCES: not the user's own file and no CAP_LEASE; EINVAL:
  // no leases here (NFS) or no regular file. Only a lease granted says no.
  const bool held = ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0;
  if (!held) ::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
  return held;
}

bool Directory::shares_blocks_of(const File& file) const {
  struct statfs kind {};
  struct stat self {}, from {};
  const int folder = fd_of(*handle_);
  if (::fstatfs(folder, &kind) != 0 || ::fstat(folder, &self) != 0 || ::fstat(file.handle(), &from) != 0) return false;
  const auto type = static_cast<unsigned long>(kind.f_type);
  if ((type != kXfs && type != kBtrfs) || from.st_dev != self.st_dev || !S_ISREG(from.st_mode)) return false;
  if (from.st_size < kind.f_bsize || kind.f_bsize <= 0) return false;
  // A clone of the first block into a file no name shows, gone with its
  // handle: XFS made without reflink, or an older btrfs, refuses it.
  int probe = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (probe < 0) return false;
  struct file_clone_range range {};
  range.src_fd = file.handle();
  range.src_offset = 0;
  range.src_length = static_cast<std::uint64_t>(kind.f_bsize);
  range.dest_offset = 0;
  const bool shared = ::ioctl(probe, FICLONERANGE, &range) == 0;
  ::close(probe);
  return shared;
}


void Directory::carry_origin_mark(const Name&, File&) const {}  // POSIX file systems keep no such mark

namespace {

// Whether name starts with prefix, as the folder compares names.
bool starts_with(NameView name, NameView prefix, bool case_sensitive) {
  return name.size() >= prefix.size() && names_match(name.substr(0, prefix.size()), prefix, case_sensitive);
}

// A hashed ext4 folder (an htree) lists its names in the order of their
// hashes, and a listing's position is the hash of the next name: a handle
// set (lseek) at a hash lists from the first name hashed there on. The
// kernel's work for each name (hashing it, sorting it in) is most of a
// large folder's listing, so several threads read a share of the hashes
// each, at once. Only the names with the prefix are kept; a few thousand
// at most wait for the caller, and a thread with more waits.
class HashShares {
 public:
  // Several threads reading folder's names, or null where the folder is
  // small, not a hashed ext4 one, or a thread or handle cannot be had:
  // then one pass reads it.
  static std::unique_ptr<HashShares> start(int folder, NameView prefix, bool case_sensitive);
  ~HashShares();
  HashShares(const HashShares&) = delete;
  HashShares& operator=(const HashShares&) = delete;
  // The next name kept into entry; false at the end, or on a failure
  // (error()).
  bool next(Name& entry);
  int error() const { return error_; }

 private:
  // Positions are 64-bit (a process of 64-bit calls): the hash's upper 31
  // bits, then the minor hash; the end is the largest position.
  static constexpr std::int64_t kEnd = std::numeric_limits<std::int64_t>::max();
  static constexpr std::size_t kMostWaiting = 4096;
  // Folders from this size on (in bytes, a few thousand names) are worth
  // the threads; each thread takes at least this much.
  static constexpr off_t kShareSize = 256 * 1024;
  static constexpr unsigned kMostShares = 8;

  HashShares(NameView prefix, bool case_sensitive) : prefix_(prefix), case_sensitive_(case_sensitive) {}
  void run(int fd, std::int64_t end);
  int read(int fd, std::int64_t end);
  static bool first_name_at(int fd, std::int64_t at, std::uint64_t inode, NameView name);
  bool pass_on(std::vector<Name>& kept);

  const Name prefix_;
  const bool case_sensitive_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Name> waiting_;
  unsigned running_ = 0;
  bool stopping_ = false;
  int error_ = 0;
};

std::unique_ptr<HashShares> HashShares::start(int folder, NameView prefix, bool case_sensitive) {
  struct stat self {};
  if (sizeof(off_t) < 8 || ::fstat(folder, &self) != 0 || self.st_size < 2 * kShareSize) return nullptr;
  struct statfs kind {};
  if (::fstatfs(folder, &kind) != 0 || static_cast<unsigned long>(kind.f_type) != kExt) return nullptr;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int processors = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  const auto shares = static_cast<unsigned>(
      std::min<off_t>({kMostShares, static_cast<off_t>(processors), self.st_size / kShareSize}));
  if (shares < 2) return nullptr;
  std::unique_ptr<HashShares> listing(new HashShares(prefix, case_sensitive));
  std::vector<std::int64_t> ends;
  for (unsigned share = 0; share < shares; ++share) {
    const std::int64_t first = kEnd / shares * share;
    ends.push_back(share + 1 == shares ? kEnd : kEnd / shares * (share + 1));
    int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    listing->fds_.push_back(fd);
    // The folder's own handle may be one that takes no ioctl (O_PATH).
    int flags = 0;
    if (share == 0 && (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || !(flags & FS_INDEX_FL))) return nullptr;
    // Only a folder that takes hashes for positions takes these: ext2's
    // driver, which hashes nothing, refuses a position past its largest
    // file, as a 32-bit process's listing does one past 31 bits.
    if (::lseek(fd, first, SEEK_SET) != first) return nullptr;
  }
  // The threads take no signals: an interruption reaches the thread that
  // handles it.
  SignalsHeldForNewThreads held;
  try {
    for (unsigned share = 0; share < shares; ++share) {
      {
        std::lock_guard<std::mutex> lock(listing->mutex_);
        ++listing->running_;
      }
      try {
        listing->threads_.emplace_back(&HashShares::run, listing.get(), listing->fds_[share], ends[share]);
      } catch (...) {
        std::lock_guard<std::mutex> lock(listing->mutex_);
        --listing->running_;
        throw;
      }
    }
  } catch (const std::exception&) {
    return nullptr;  // the threads started stop as the listing goes; one pass reads the folder instead
  }
  return listing;
}

HashShares::~HashShares() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  for (int fd : fds_) ::close(fd);
}

void HashShares::run(int fd, std::int64_t end) {
  int error = 0;
  try {
    error = read(fd, end);
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (error != 0 && error_ == 0) {
    error_ = error;
    stopping_ = true;
  }
  --running_;
  changed_.notify_all();
}

// Reads the names from fd's position up to end (the position of the first
// name of the next share), keeping those with the prefix.
int HashShares::read(int fd, std::int64_t end) {
  std::vector<std::uint64_t> buffer(32 * 1024 / sizeof(std::uint64_t));  // aligned as the records are
  char* const records = reinterpret_cast<char*>(buffer.data());
  std::vector<Name> kept;
  for (bool done = false, first = true; !done;) {
    const ssize_t got = ::getdents64(fd, records, buffer.size() * sizeof(std::uint64_t));
    if (got < 0) return errno;
    if (got == 0) break;
    for (ssize_t at = 0; at < got; first = false) {
      const auto* found = reinterpret_cast<const struct dirent64*>(records + at);
      at += found->d_reclen;
      const NameView name(found->d_name);
      // d_off is the position of the name after this one: past the share's
      // end, that name is the next share's.
      const bool last = found->d_off >= end;
      // Only the share's first name may itself lie past its end: in a share
      // that holds no name (a folder that once held many and holds few now,
      // which ext4 never shrinks), the first name found is a later share's,
      // which that share lists too.
      const bool ours = !(first && last && first_name_at(fd, end, found->d_ino, name));
      if (ours && starts_with(name, prefix_, case_sensitive_)) kept.emplace_back(name);
      if (last) {
        done = true;
        break;
      }
    }
    if (!pass_on(kept)) break;
  }
  return 0;
}

// Whether the first name at or past position at is name, the file inode:
// the handle is set there and one record read. Where that cannot be read
// the answer is no, so that a name is listed twice rather than not at all.
bool HashShares::first_name_at(int fd, std::int64_t at, std::uint64_t inode, NameView name) {
  if (::lseek(fd, at, SEEK_SET) != at) return false;
  std::uint64_t buffer[1024 / sizeof(std::uint64_t)];  // room for a record of the longest name
  const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
  if (got <= 0) return false;
  const auto* found = reinterpret_cast<const struct dirent64*>(buffer);
  return found->d_ino == inode && NameView(found->d_name) == name;
}

// Hands kept to the caller, waiting while as many names wait as may; false
// when the listing is being stopped.
bool HashShares::pass_on(std::vector<Name>& kept) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (kept.empty()) return !stopping_;
  changed_.wait(lock, [&] { return stopping_ || waiting_.size() < kMostWaiting; });
  if (stopping_) return false;
  for (Name& name : kept) waiting_.push_back(std::move(name));
  kept.clear();
  changed_.notify_all();
  return true;
}

bool HashShares::next(Name& entry) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !waiting_.empty() || running_ == 0 || error_ != 0; });
  if (error_ != 0 || waiting_.empty()) return false;
  entry = std::move(waiting_.front());
  waiting_.pop_front();
  if (waiting_.size() + 1 == kMostWaiting) changed_.notify_all();
  return true;
}

}  // namespace

struct ListingState {
  DIR* dir = nullptr;                   // one pass, on this thread
  std::unique_ptr<HashShares> shares;  // or several threads at once
  Name prefix;
  bool case_sensitive = true;
};

Listing::Listing(const DirectoryHandle& folder, NameView prefix, bool case_sensitive) {
  if ((error_ = planned_fault(Operation::list)) != 0) return;
  auto state = std::make_unique<ListingState>();
  state->prefix.assign(prefix);
  state->case_sensitive = case_sensitive;
  state->shares = HashShares::start(folder.fd, prefix, case_sensitive);
  if (!state->shares) {
    // A handle of its own, so that the listing starts at the beginning
    // whatever listings came before.
    int fd = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      error_ = errno;
      return;
    }
    state->dir = ::fdopendir(fd);
    if (!state->dir) {
      error_ = errno;
      ::close(fd);
      return;
    }
  }
  state_ = state.release();
}

Listing::~Listing() {
  auto* state = static_cast<ListingState*>(state_);
  if (!state) return;
  if (state->dir) ::closedir(state->dir);
  delete state;
}

bool Listing::next(Name& entry) {
  auto* state = static_cast<ListingState*>(state_);
  if (!state) return false;
  if (state->shares) {
    if (state->shares->next(entry)) return true;
    error_ = state->shares->error();
    return false;
  }
  for (;;) {
    errno = 0;
    dirent* found = ::readdir(state->dir);
    if (!found) {
      error_ = errno;
      return false;
    }
    const NameView name(found->d_name);
    if (!starts_with(name, state->prefix, state->case_sensitive)) continue;
    entry.assign(name);
    return true;
  }
}

bool File::fail() {
  error_ = errno;
  return false;
}

bool File::info(FileInfo& into) const {
  if (const_cast<File*>(this)->fails_as_planned(Operation::info)) return false;
  struct statx info {};
  if (::statx(handle_, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
    const_cast<File*>(this)->error_ = errno;
    return false;
  }
  fill_info(info, into);
  return true;
}

int File::try_lock(LockKind kind) {
  if (int error = planned_fault(Operation::lock)) return error;
  // flock is advisory: other programs may still read and write; only
  // another cleave, which asks for the same lock, is kept out.
  return ::flock(handle_, (kind == LockKind::shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0 ? 0 : errno;
}

bool File::write_at(std::uint64_t at, const void* data, std::size_t size) {
  if (fails_as_planned(Operation::write)) return false;
  const char* from = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(handle_, from, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    if (n == 0) {
      error_ = ENOSPC;
      return false;
    }
    from += n;
    at += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool File::read_at(std::uint64_t at, void* data, std::size_t size, std::size_t& got) {
  got = 0;
  if (fails_as_planned(Operation::read)) return false;
  char* into = static_cast<char*>(data);
  while (got < size) {
    ssize_t n = ::pread(handle_, into + got, size - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool File::set_length(std::uint64_t length) {
  if (fails_as_planned(Operation::set_length)) return false;
  struct stat before {};
  if (::fstat(handle_, &before) != 0) return fail();
  // Lengthened, the new end is a hole (lengthen_over_a_hole says why that
  // takes more than ftruncate on XFS).
  if (S_ISREG(before.st_mode) && length > static_cast<std::uint64_t>(before.st_size)) {
    if (int error = lengthen_over_a_hole(handle_, before.st_size, static_cast<off_t>(length))) {
      error_ = error;
      return false;
    }
    return true;
  }
  return ::ftruncate(handle_, static_cast<off_t>(length)) == 0 || fail();
}

namespace {

// Whether the file system of fd keeps no permission bits, owners or access
// lists of its own, so that what a file reads back is the mount's options
// (uid=, umask=, fmask=) for every file: FAT, exFAT, the kernel's NTFS, SMB,
// and FUSE (ntfs-3g and exfat-fuse without their permission options,
// fusefat, which answers ENOSYS). There a refused change leaves the file as
// open as every other file of the mount, and no more.
bool keeps_no_modes(int fd) {
  struct statfs kind {};
  if (::fstatfs(fd, &kind) != 0) return false;
  switch (static_cast<unsigned long>(kind.f_type)) {
    case kFat:
    case kExfat:
    case kNtfs:
    case kNtfs3:
    case kSmb:
    case kCifs:
    case kSmb2:
    case kFuse:
      return true;
    default:
      return false;
  }
}

// The reasons a file system that keeps no modes gives for a change it cannot
// make: EPERM (vfat unless mounted quiet; FUSE's default_permissions for a
// file the mount gives another owner), ENOSYS and EOPNOTSUPP (FUSE).
bool refused_as_unkept(int reason) {
  return reason == EPERM || reason == ENOSYS || reason == EOPNOTSUPP || reason == ENOTSUP;
}

// Sets fd's bits to wanted, where they are not wanted already (current):
// no call whose result is there. Where the file system keeps no modes and
// refuses, the bits it reads back stand when they give no one reading or
// writing that ceiling does not. 0 or the reason.
int set_mode(int fd, mode_t current, mode_t wanted, unsigned ceiling) {
  if ((current & 07777) == wanted) return 0;
  if (::fchmod(fd, wanted) == 0) return 0;
  const int reason = errno;
  if (!refused_as_unkept(reason) || !keeps_no_modes(fd)) return reason;
  struct stat now {};
  if (::fstat(fd, &now) != 0) return reason;
  return (now.st_mode & 06666 & ~static_cast<mode_t>(ceiling)) == 0 ? 0 : reason;
}

}  // namespace

bool Directory::keeps_owners() const { return !keeps_no_modes(fd_of(*handle_)); }

bool File::change_mode(unsigned current, unsigned wanted) {
  if ((current & 07777) != wanted) forget_info();
  if (int error = set_mode(handle_, static_cast<mode_t>(current), static_cast<mode_t>(wanted), unkept_ceiling_)) {
    error_ = error;
    return false;
  }
  return true;
}

bool File::take_ownership_of(const FileInfo& replaced) {
  if (fails_as_planned(Operation::permissions)) return false;
  struct stat info {};
  if (::fstat(handle_, &info) != 0) return fail();
  // Owner first: a change of owner clears the setuid and setgid bits.
  // Only root may give a file away; for anyone else the owner stays theirs
  // and the group is kept where they belong to it. No call where the file
  // is theirs already.
  const bool owner_kept = replaced.owner == kKeep || info.st_uid == replaced.owner;
  const bool group_kept = replaced.group == kKeep || info.st_gid == replaced.group;
  if (!(owner_kept && group_kept)) {
    forget_info();
    if (::fchown(handle_, static_cast<uid_t>(replaced.owner), static_cast<gid_t>(replaced.group)) != 0 &&
        ::fchown(handle_, static_cast<uid_t>(-1), static_cast<gid_t>(replaced.group)) != 0) {
      // Neither is allowed: the new file stays the process's own.
    }
    if (::fstat(handle_, &info) != 0) return fail();
  }
  return change_mode(info.st_mode, replaced.permissions & 0777);
}

bool File::keep_group(unsigned group, unsigned group_bits) {
  if (fails_as_planned(Operation::permissions)) return false;
  // A part's bits and group, as read once it was made, stand until a
  // change through this handle: no second look.
  struct stat info {};
  if (FileInfo kept; kept_info(kept) && kept.regular) {
    info.st_mode = S_IFREG | static_cast<mode_t>(kept.permissions);
    info.st_gid = static_cast<gid_t>(kept.group);
  } else if (::fstat(handle_, &info) != 0) {
    return fail();
  }
  const mode_t bits = info.st_mode & 0777;
  const mode_t with_group = bits | (static_cast<mode_t>(group_bits) & 070);
  if (group != kKeep && info.st_gid == group) return change_mode(info.st_mode, with_group);
  // A change of group may clear setgid; the bits given stay as they were.
  if (group != kKeep) forget_info();
  if (group != kKeep && ::fchown(handle_, static_cast<uid_t>(-1), static_cast<gid_t>(group)) == 0) {
    if (::fstat(handle_, &info) != 0) return fail();
    return change_mode(info.st_mode, with_group);
  }
  return (info.st_mode & 070) == 0 || change_mode(info.st_mode, bits & 0707);
}

bool File::narrow_permissions(unsigned allowed) {
  if (fails_as_planned(Operation::permissions)) return false;
  struct stat info {};
  if (::fstat(handle_, &info) != 0) return fail();
  return change_mode(info.st_mode, info.st_mode & 07777 & static_cast<mode_t>(allowed));
}

namespace {

constexpr const char* kAccessList = "system.posix_acl_access";

// The read rights a file gives, from its permission bits and its access
// list (system.posix_acl_access: a version, 2, then entries of a tag, the
// rights and an id, little-endian), as the kernel checks them.
struct ReadRights {
  bool known = true;  // false for a list of a form this code does not read
  bool owner = false, owning_group = false, others = false;
  unsigned mask = 07;
  std::vector<std::pair<unsigned, bool>> users, groups;  // named entries: id, reads before the mask

  ReadRights(const FileInfo& file, const std::string& acl)
      : owner(file.permissions & 0400), owning_group(file.permissions & 0040), others(file.permissions & 0004) {
    if (acl.empty()) return;
    auto at = [&](std::size_t offset, std::size_t bytes) {
      unsigned value = 0;
      for (std::size_t i = bytes; i-- > 0;) value = value << 8 | static_cast<unsigned char>(acl[offset + i]);
      return value;
    };
    if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || at(0, 4) != 2) {
      known = false;
      return;
    }
    // The owner's and the others' entries are the bits; the owning group's
    // bits are the mask where there is one, so its own entry is read here.
    bool has_mask = false;
    for (std::size_t entry = 4; entry < acl.size(); entry += 8) {
      const unsigned tag = at(entry, 2), rights = at(entry + 2, 2), id = at(entry + 4, 4);
      const bool reads = rights & 04;
      switch (tag) {
        case 0x01:
          owner = owner && reads;
          break;
        case 0x02:
          users.emplace_back(id, reads);
          break;
        case 0x04:
          owning_group = (file.permissions & 0040) && reads;
          break;
        case 0x08:
          groups.emplace_back(id, reads);
          break;
        case 0x10:
          has_mask = true;
          mask = rights;
          break;
        case 0x20:
          others = others && reads;
          break;
        default:
          known = false;
          break;
      }
    }
    // Named entries need a mask; without one the bits stand for the group.
    if (!has_mask && (!users.empty() || !groups.empty())) known = false;
  }
  bool masked(bool reads) const { return reads && (mask & 04); }
  // Whether the list names users or groups (or cannot be read: as if it did).
  bool named() const { return !known || !users.empty() || !groups.empty(); }
  // Whether every group entry lets its members read and so do the others:
  // then whatever groups a user is in, she reads.
  bool any_groups_read() const {
    if (!owning_group || !others) return false;
    for (const auto& [id, reads] : groups)
      if (!masked(reads)) return false;
    return true;
  }
};

// The answers of a file system that keeps no access lists: ENOTSUP, or
// ENOSYS from a FUSE server that has no extended attributes.
bool no_lists_here(int reason) { return reason == ENOTSUP || reason == EOPNOTSUPP || reason == ENOSYS; }

}  // namespace

bool File::access_list(std::string& into) {
  into.clear();
  if (fails_as_planned(Operation::access_list)) return false;
  // Asked for its length first: most files have none (ENODATA), and a
  // join asks it of every part. A list that grew in between is asked again.
  for (int round = 0; round < 4; ++round) {
    ssize_t length = ::fgetxattr(handle_, kAccessList, nullptr, 0);
    if (length == 0) return true;
    if (length < 0) return errno == ENODATA || no_lists_here(errno) || fail();
    into.assign(static_cast<std::size_t>(length), '\0');
    length = ::fgetxattr(handle_, kAccessList, into.data(), into.size());
    if (length >= 0) {
      into.resize(static_cast<std::size_t>(length));
      return true;
    }
    if (errno != ERANGE) break;
  }
  into.clear();
  return fail();
}

bool File::set_access_list(const std::string& acl, unsigned allowed) {
  if (fails_as_planned(Operation::access_list)) return false;
  if (acl.empty()) {
    // A new file takes its folder's default list, whose named entries the
    // next chmod g+r would open: it goes. Asked first, not removed blindly:
    // a shared mount that keeps none may still refuse the removal (EPERM
    // from FUSE's default_permissions on a file the mount gives root).
    // ENODATA: the file took none; no list at all: the file system keeps none.
    if (::fgetxattr(handle_, kAccessList, nullptr, 0) < 0) return errno == ENODATA || no_lists_here(errno) || fail();
    forget_info();
    if (::fremovexattr(handle_, kAccessList) != 0) return errno == ENODATA || no_lists_here(errno) || fail();
    // Removing it leaves the bits as they were, the mask's standing for the
    // group's; the kernel gave the file the folder's list in place of the
    // umask, which now applies.
    return narrow_permissions(allowed);
  }
  struct stat before {};
  if (::fstat(handle_, &before) != 0) return fail();
  const mode_t kept = before.st_mode & 07777 & static_cast<mode_t>(allowed);
  forget_info();
  if (::fsetxattr(handle_, kAccessList, acl.data(), acl.size(), 0) != 0) {
    if (!no_lists_here(errno) && !(refused_as_unkept(errno) && keeps_no_modes(handle_))) return fail();
    // No lists here: a named user's entry that took her rights away cannot
    // be carried, so nobody but the owner keeps any.
    return change_mode(before.st_mode, kept & 0700);
  }
  // The list sets the permission bits too (the owner's, the mask's, the
  // others'); they stay within what the file had, which narrows the list's
  // mask and so its named entries.
  struct stat after {};
  if (::fstat(handle_, &after) != 0) return fail();
  return change_mode(after.st_mode, after.st_mode & kept);
}

bool File::stored_like(const std::string&) { return true; }

bool File::keep_list_heeded() {
  // With no group bits, which are the list's mask, the kernel passes the
  // list by and checks a named user or group as one of the others.
  struct stat info {};
  if (::fstat(handle_, &info) != 0) return fail();
  if ((info.st_mode & 0070) != 0 || (info.st_mode & 0007) == 0) return true;
  std::string acl;
  if (!access_list(acl)) return false;
  FileInfo bits;
  bits.permissions = info.st_mode & 07777;
  if (acl.empty() || !ReadRights(bits, acl).named()) return true;
  forget_info();
  return ::fchmod(handle_, info.st_mode & 07770) == 0 || fail();
}

bool user_reads(const FileInfo& file, const std::string& acl, unsigned user) {
  const ReadRights rights(file, acl);
  if (!rights.known) return false;
  if (user == file.owner) return rights.owner;
  for (const auto& [id, reads] : rights.users)
    if (id == user) return rights.masked(reads);
  // Her groups are not known: she may be in any of them.
  return rights.any_groups_read();
}

bool group_reads(const FileInfo& file, const std::string& acl, unsigned group) {
  const ReadRights rights(file, acl);
  if (!rights.known || !rights.owner) return false;
  // Any named user, as the owner, may be a member; her own entry is what
  // counts for her, not the group's.
  for (const auto& [id, reads] : rights.users)
    if (!rights.masked(reads)) return false;
  // A member is let in by any entry of a group she is in that reads.
  if (group == file.group && rights.owning_group) return true;
  for (const auto& [id, reads] : rights.groups)
    if (id == group && rights.masked(reads)) return true;
  // No entry of its own that reads: its members read as the others do,
  // where no other group of theirs shuts them out.
  return rights.any_groups_read();
}

bool File::set_permissions(unsigned permissions) {
  if (fails_as_planned(Operation::permissions)) return false;
  struct stat info {};
  if (::fstat(handle_, &info) != 0) return fail();
  return change_mode(info.st_mode, permissions & 07777);
}

bool File::sync() {
  if (fails_as_planned(Operation::sync)) return false;
  return ::fdatasync(handle_) == 0 || fail();
}

bool File::close() {
  if (!open_) return true;
  open_ = false;
  const int planned = planned_fault(Operation::close);
  // Linux releases the descriptor even when close reports an error.
  const bool closed = ::close(handle_) == 0 || errno == EINTR || fail();
  if (planned != 0) error_ = planned;
  return closed && planned == 0;
}

File File::duplicate() const {
  if (int error = planned_fault(Operation::duplicate)) return File::failed(error);
  const int fd = ::fcntl(handle_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return File::failed(errno);
  return File(fd, true, 0);
}

bool is_busy_error(int error) { return error == EWOULDBLOCK || error == EAGAIN || error == EADDRINUSE; }
bool is_exists_error(int error) { return error == EEXIST; }
bool is_missing_error(int error) { return error == ENOENT; }
int directory_error() { return EISDIR; }
int not_permitted_error() { return EPERM; }
int mount_point_error() { return EBUSY; }
int name_too_long_error() { return ENAMETOOLONG; }
int file_too_large_error() { return EFBIG; }
unsigned current_user() { return ::geteuid(); }

std::uint64_t open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::uint64_t>::max();
  return limit.rlim_cur;
}

std::uint64_t file_size_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::uint64_t>::max();
  return limit.rlim_cur;
}

unsigned creation_mask() {
  // Read where the kernel shows it (Linux 4.7 on): setting it to read it
  // back would change it for a moment for every thread.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask & 0777;
}

}  // namespace platform
