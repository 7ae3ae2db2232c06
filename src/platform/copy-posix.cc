// The copy primitives of POSIX (copy_primitives.h), and its hints.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/copy.h"
#include "platform/copy_primitives.h"
#include "platform/fault_plan.h"
#include "platform/files.h"
#include "platform/lengthen-posix.h"
#include "platform/signals.h"

namespace platform {
namespace copying {
namespace {

// How long a wait for a pipe or a terminal lasts before the interruption flag
// is looked at again: a signal that lands just before the wait is seen this late.
constexpr int kWaitMs = 100;

// What a call that returns a count or -1 gave.
Io io_of(ssize_t n) {
  if (n >= 0) return {n, 0, false};
  return {-1, errno, errno == EINTR};
}

// On a network file system copy_file_range has the server copy, which beats
// any copy through this machine's memory at any offset. Elsewhere the kernel
// copy wins only where both offsets fall on a block: there a copy-on-write
// file system (XFS, btrfs) shares the extents and others move whole pages;
// inside blocks it shares nothing and runs slower than the buffer (XFS, 1 GiB
// in 1,440,000-byte parts: split 0.107 s against 0.060 s through 128 KiB).
KernelCopyUse kernel_copy_use_of(int fd) {
  KernelCopyUse use;
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return use;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969:      // NFS
    case 0xfe534d42:  // SMB2
    case 0xff534d42:  // CIFS
    case 0x00c36400:  // Ceph
      use.any_offset = true;
      use.shares = true;
      break;
    case 0x65735546:  // FUSE, fuseblk too (fusefat, exfat-fuse, ntfs-3g, sshfs)
      // A daemon that makes no copy of its own gets the kernel's through a
      // pipe of 64 KiB, one write request each, where the buffer's writes
      // take 128 KiB: exfat-fuse, 200 MiB split into 15 MiB parts, 3,385
      // requests against GNU split's 1,678, and 0.34 s of copying against
      // 0.20 s. The f_type does not tell the daemon: one that copies on its
      // server (sshfs with copy_file_range) loses that too; not measured.
      use.never = true;
      break;
    case 0x58465342:  // XFS
    case 0x9123683e:  // btrfs
    case 0xca451a4e:  // bcachefs
    case 0x7461636f:  // OCFS2
      use.shares = true;
      break;
    default:
      break;
  }
  if (info.f_bsize > 0 && static_cast<std::uint64_t>(info.f_bsize) % kPage == 0)
    use.block = static_cast<std::uint64_t>(info.f_bsize);
  return use;
}

// Errors of an in-kernel copy that only the destination can cause; any other
// refusal hands over to the user-space copy, which tells which side failed.
bool is_write_error(int error) { return error == ENOSPC || error == EFBIG || error == EDQUOT; }

// The stream copies, tried in this order on a source without positions.
// copy_file_range and sendfile take some devices; splice takes a pipe.
enum Way { kCopyRange = 0, kSend = 1, kSplicePipe = 2 };

}  // namespace

Io read_at(Handle from, char* into, std::size_t size, std::uint64_t offset) {
  return io_of(::pread(from, into, size, static_cast<off_t>(offset)));
}

Io write_at(Handle to, const char* data, std::size_t size, std::optional<std::uint64_t> offset) {
  ssize_t n = offset ? ::pwrite(to, data, size, static_cast<off_t>(*offset)) : ::write(to, data, size);
  if (n == 0) return {-1, ENOSPC, false};
  return io_of(n);
}

Io read_stream(Handle from, char* into, std::size_t size) { return io_of(::read(from, into, size)); }

bool wait_readable(Handle from) {
  for (;;) {
    if (interrupted()) return false;
    struct pollfd watch {
      from, POLLIN, 0
    };
    int ready = ::poll(&watch, 1, kWaitMs);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // a failure shows in the read
  }
}

int status(Handle from, Status& into) {
  struct stat source {};
  if (::fstat(from, &source) != 0) return errno;
  into.regular = S_ISREG(source.st_mode);
  into.fifo = S_ISFIFO(source.st_mode);
  into.info.regular = into.regular;
  into.info.size = static_cast<std::uint64_t>(std::max<off_t>(source.st_size, 0));
  into.info.allocated = static_cast<std::uint64_t>(source.st_blocks) * 512;
  into.info.device = static_cast<std::uint64_t>(source.st_dev);
  return 0;
}

std::optional<std::uint64_t> position(Handle file) {
  off_t at = ::lseek(file, 0, SEEK_CUR);
  if (at < 0) return std::nullopt;
  return static_cast<std::uint64_t>(at);
}

void set_position(Handle file, std::uint64_t offset) { ::lseek(file, static_cast<off_t>(offset), SEEK_SET); }

// pread and pwrite leave the positions as they were.
PositionsKept::PositionsKept(Handle from, Handle to) : from_(from), to_(to) {}
PositionsKept::~PositionsKept() = default;

bool holes_to_keep(Handle, Handle, const FileInfo& from_info) {
  // A file with as many blocks as bytes has no holes to look for: two
  // calls saved per part, which count in a set of 262,144 small parts.
  return from_info.regular && from_info.allocated < from_info.size;
}

Found next_data(Handle from, std::uint64_t at, std::uint64_t end, std::uint64_t& data, std::uint64_t& hole) {
  off_t found = ::lseek(from, static_cast<off_t>(at), SEEK_DATA);
  if (found < 0) return errno == ENXIO ? Found::none : Found::no_holes;
  data = std::min(static_cast<std::uint64_t>(found), end);
  hole = end;
  if (data < end) {
    found = ::lseek(from, static_cast<off_t>(data), SEEK_HOLE);
    if (found >= 0) hole = std::min(static_cast<std::uint64_t>(found), end);
  }
  return Found::data;
}

int current_length(Handle file, std::uint64_t& length) {
  struct stat now {};
  if (::fstat(file, &now) != 0) return errno;
  length = static_cast<std::uint64_t>(std::max<off_t>(now.st_size, 0));
  return 0;
}

int length_and_kind(Handle file, std::uint64_t& length, bool& regular) {
  struct stat info {};
  if (::fstat(file, &info) != 0) return errno;
  regular = S_ISREG(info.st_mode);
  length = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  return 0;
}

int punch_hole(Handle file, std::uint64_t at, std::uint64_t length) {
  return ::fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                     static_cast<off_t>(length)) != 0
             ? errno
             : 0;
}

int lengthen_over_hole(File& to, std::uint64_t length) {
  struct stat info {};
  if (::fstat(to.handle(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) >= length) return 0;
  return lengthen_over_a_hole(to.handle(), info.st_size, static_cast<off_t>(length));
}

// The file system's answer is asked once per device and run, not once per
// part: a join of 262,144 parts asked it 262,144 times. A run reads from a
// handful of devices at most; past kDevices they are asked each time.
KernelCopyUse kernel_copy_use(Handle from, std::uint64_t device) {
  constexpr std::size_t kDevices = 8;
  static std::mutex lock;
  static std::pair<std::uint64_t, KernelCopyUse> known[kDevices];
  static std::size_t count = 0;
  {
    std::lock_guard<std::mutex> hold(lock);
    for (std::size_t i = 0; i < count; ++i)
      if (known[i].first == device) return known[i].second;
  }
  KernelCopyUse use = kernel_copy_use_of(from);
  std::lock_guard<std::mutex> hold(lock);
  if (count < kDevices) known[count++] = {device, use};
  return use;
}

Io kernel_copy_at(Handle from, std::uint64_t from_offset, Handle to, std::uint64_t to_offset, std::size_t size) {
  auto in_at = static_cast<off_t>(from_offset);
  auto out_at = static_cast<off_t>(to_offset);
  ssize_t n = ::copy_file_range(from, &in_at, to, &out_at, size, 0);
  if (n >= 0) return {n, 0, false};
  if (errno == EINTR) return {-1, EINTR, true};
  if (is_write_error(errno)) return {-1, errno, false};
  return {0, 0, false};  // declined
}

Io stream_kernel_copy(int& way, Handle from, Handle to, std::size_t size, bool fifo) {
  ssize_t n;
  switch (way) {
    case kCopyRange:
      n = ::copy_file_range(from, nullptr, to, nullptr, size, 0);
      break;
    case kSend:
      n = ::sendfile(to, from, nullptr, size);
      break;
    default:
      n = ::splice(from, nullptr, to, nullptr, size, SPLICE_F_MOVE);
      break;
  }
  if (n > 0) return {n, 0, false};
  if (n < 0 && errno == EINTR) return {-1, EINTR, true};
  // Declined, or 0 where the next way would find data: the next one.
  way = way == kCopyRange ? kSend : way == kSend && fifo ? kSplicePipe : -1;
  return {0, 0, false};
}

}  // namespace copying

namespace {

using copying::KernelCopyUse;
using copying::kPage;

}  // namespace

void hint_will_copy(File& from, std::uint64_t to_offset) {
  // The device as the open read it, where it kept its status.
  struct stat info {};
  if (FileInfo kept; from.kept_info(kept))
    info.st_dev = static_cast<dev_t>(kept.device);
  else if (::fstat(from.handle(), &info) != 0)
    return;
  // A copy that shares extents, or that the server makes, reads nothing
  // here: reading ahead would only fill the page cache (XFS, 1 GiB in
  // 15 MiB parts: the join took 0.05 s with the hint, under 0.01 s without).
  const KernelCopyUse use = copying::kernel_copy_use(from.handle(), static_cast<std::uint64_t>(info.st_dev));
  if (use.any_offset || (use.shares && to_offset % use.block == 0)) return;
  ::posix_fadvise(from.handle(), 0, 0, POSIX_FADV_WILLNEED);
}

namespace {

// Below 16 pages the hint costs more than it saves: a 4096-byte part took
// four calls more with the hint it was first given (on a thread of its
// own, through a copy of its handle).
constexpr std::uint64_t kLeastWrittenBack = 64 << 10;

}  // namespace

void start_writeback_now(File& file, std::uint64_t offset, std::uint64_t length) {
  if (length < kLeastWrittenBack) return;
  if (planned_fault(Operation::writeback) != 0) return;  // the sync writes it all the same
  ::sync_file_range(file.handle(), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                    SYNC_FILE_RANGE_WRITE);
}

}  // namespace platform
