#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/copy.h"
#include "platform/fault_plan.h"
#include "platform/files.h"
#include "platform/lengthen-posix.h"
#include "platform/signals.h"
#include "platform/workers.h"

namespace platform {
namespace {

using Stop = CopyResult::Stop;

// In-kernel calls move this much at a time, so an interruption or a progress
// report is never far away.
constexpr std::uint64_t kKernelBlock = std::uint64_t{8} << 20;
// The user-space copy's buffer, of the size measured in copy.h.
constexpr std::size_t kBufferSize = kCopyBufferSize;
// The kernel copy is the faster one only where both offsets fall on a block
// of the file system (a page unless it says otherwise, KernelCopyUse): a
// join of 15,728,640-byte parts takes 0.31 s per GiB with it, but one of
// 1,440,000-byte parts, whose offsets mostly fall inside pages, 0.36 s
// against 0.32 s through the reader thread (doc/speed.md).
constexpr std::uint64_t kPage = 4096;
// The reader thread's block (OverlappedReads::State says why this size),
// on whose multiples of the joined file its writes begin.
constexpr std::size_t kReadAheadBlock = std::size_t{128} << 10;
// A data region shorter than this goes through the one buffer, even where
// a reader runs ahead: handing a block over costs a wake-up on each side,
// which a region of one or two blocks does not win back (a join of 4096-byte
// parts copies each part whole in one read and one write).
constexpr std::uint64_t kOverlapAtLeast = std::uint64_t{2} * kReadAheadBlock;
// How long a wait for a pipe or a terminal lasts before the interruption flag
// is looked at again: a signal that lands just before the wait is seen this late.
constexpr int kWaitMs = 100;

// One buffer per thread, made on first use, so that copies may run at once.
struct alignas(kPage) Buffer {
  char bytes[kBufferSize];
};
char* thread_buffer() {
  thread_local std::unique_ptr<Buffer> buffer;
  if (!buffer) buffer = std::make_unique<Buffer>();
  return buffer->bytes;
}

// What the kernel copy does on a file system, learned once per run.
struct KernelCopyUse {
  std::uint64_t block = kPage;  // offsets on a multiple of this go to the kernel
  bool any_offset = false;      // the server copies: any offset goes to the kernel
  bool shares = false;          // block-aligned copies share extents and read nothing
  bool never = false;           // the buffer is faster at every offset
};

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

// The file system's answer is asked once per device and run, not once per
// part: a join of 262,144 parts asked it 262,144 times. A run reads from a
// handful of devices at most; past kDevices they are asked each time.
KernelCopyUse kernel_copy_use(int fd, dev_t device) {
  constexpr std::size_t kDevices = 8;
  static std::mutex lock;
  static std::pair<dev_t, KernelCopyUse> known[kDevices];
  static std::size_t count = 0;
  {
    std::lock_guard<std::mutex> hold(lock);
    for (std::size_t i = 0; i < count; ++i)
      if (known[i].first == device) return known[i].second;
  }
  KernelCopyUse use = kernel_copy_use_of(fd);
  std::lock_guard<std::mutex> hold(lock);
  if (count < kDevices) known[count++] = {device, use};
  return use;
}

// Errors of an in-kernel copy that only the destination can cause; any other
// refusal hands over to the user-space copy, which tells which side failed.
bool is_write_error(int error) { return error == ENOSPC || error == EFBIG || error == EDQUOT; }

// Waits until fd (a pipe, a terminal, a device) has something to read, its
// writer went, or an interruption came; false for the interruption.
bool wait_readable(int fd) {
  for (;;) {
    if (interrupted()) return false;
    struct pollfd watch {
      fd, POLLIN, 0
    };
    int ready = ::poll(&watch, 1, kWaitMs);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // a failure shows in the read
  }
}

// Writes all of data at offset at (or at the current position when at is
// negative); a short write is continued where it stopped.
Stop write_all(int to, const char* data, std::size_t size, off_t at, int& error) {
  while (size > 0) {
    ssize_t n = at < 0 ? ::write(to, data, size) : ::pwrite(to, data, size, at);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      if (at >= 0) at += n;
    } else if (n < 0 && errno == EINTR) {
      if (interrupted()) return Stop::interrupted;
    } else {
      error = n < 0 ? errno : ENOSPC;
      return Stop::write_failed;
    }
  }
  return Stop::limit;
}

}  // namespace

// The reader thread of OverlappedReads and the blocks it fills. A job is
// one range of one file, read block after block into a ring of kSlots
// blocks; the writer takes them in order and frees each once written. The
// reader runs at most kSlots blocks ahead, so the memory stays kSlots x
// kBlock however long the range.
struct OverlappedReads::State {
  // Measured, 1 GiB joined from 1,440,000-byte parts in the page cache on
  // ext4, medians of 5 rounds against cat: 8 blocks of 128 KiB 0.79, 4 of
  // 256 KiB 0.84, 4 of 512 KiB 0.90 (the blocks no longer stay in the
  // processors' caches). 1 MiB in all, whatever the part count.
  static constexpr std::size_t kBlock = kReadAheadBlock;
  static constexpr std::size_t kSlots = 8;
  struct alignas(kPage) Block {
    char bytes[kBlock];
  };
  // What one read gave: the byte count, or -1 and its errno.
  struct Read {
    ssize_t got = 0;
    int error = 0;
  };

  std::unique_ptr<Block[]> blocks{new Block[kSlots]};
  Read reads[kSlots];
  std::mutex mutex;
  std::condition_variable reader_wakes, writer_wakes;
  // The job, set by the writer.
  bool active = false;  // a job is posted and not yet finished by the writer
  bool cancel = false;  // the writer wants no more blocks
  int fd = -1;
  std::uint64_t from = 0, left = 0;  // where the reader reads next, and how much is left
  std::uint64_t to = 0;              // where the writer writes that
  // Set by the reader: it has stopped for this job (all read, the end, an
  // error, or the writer's cancel) and touches neither fd nor the blocks.
  bool ended = false;
  std::uint64_t filled = 0, taken = 0;  // blocks filled by the reader, freed by the writer
  bool quit = false;
  std::thread thread;

  char* block(std::uint64_t index) { return blocks[index % kSlots].bytes; }

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      reader_wakes.wait(lock, [this] { return quit || (active && !ended && (cancel || filled - taken < kSlots)); });
      if (quit) return;
      if (cancel) {
        ended = true;
        writer_wakes.notify_one();
        continue;
      }
      const std::uint64_t index = filled;
      // Each block ends on a multiple of kBlock in the destination, as
      // the buffer copy's do (see there).
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock - to % kBlock));
      const int in = fd;
      const auto at = static_cast<off_t>(from);
      lock.unlock();
      // This thread holds the interruptions back (they reach the writer),
      // so an EINTR here is no interruption of the run: read again.
      ssize_t got;
      do got = ::pread(in, block(index), want, at);
      while (got < 0 && errno == EINTR);
      const int error = got < 0 ? errno : 0;
      lock.lock();
      reads[index % kSlots] = {got, error};
      ++filled;
      if (got > 0) {
        from += static_cast<std::uint64_t>(got);
        to += static_cast<std::uint64_t>(got);
        left -= static_cast<std::uint64_t>(got);
      }
      if (got <= 0 || left == 0) ended = true;
      writer_wakes.notify_one();
    }
  }

  // Posts the job of reading length bytes of in from from.
  void start(int in, std::uint64_t at, std::uint64_t length, std::uint64_t out_at) {
    std::lock_guard<std::mutex> hold(mutex);
    active = true;
    cancel = false;
    ended = false;
    fd = in;
    from = at;
    left = length;
    to = out_at;
    filled = taken = 0;
    reader_wakes.notify_one();
  }

  // Waits for the next block in order; what its read gave.
  Read next() {
    std::unique_lock<std::mutex> lock(mutex);
    writer_wakes.wait(lock, [this] { return filled > taken; });
    return reads[taken % kSlots];
  }

  // Frees the block next() gave, for the reader to fill again.
  void release() {
    std::lock_guard<std::mutex> hold(mutex);
    ++taken;
    reader_wakes.notify_one();
  }

  // Ends the job, early or not: returns once the reader has let go of the
  // file and the blocks.
  void finish() {
    std::unique_lock<std::mutex> lock(mutex);
    cancel = true;
    reader_wakes.notify_one();
    writer_wakes.wait(lock, [this] { return ended; });
    active = false;
  }
};

OverlappedReads::OverlappedReads() {
  // Where the memory or the thread is not to be had, the copies go on
  // without: they are as right, only slower.
  try {
    auto state = std::make_unique<State>();
    SignalsHeldForNewThreads held;  // an interruption must reach the copying thread
    state->thread = std::thread([raw = state.get()] { raw->run(); });
    state_ = std::move(state);
  } catch (const std::exception&) {
    state_.reset();
  }
}

OverlappedReads::~OverlappedReads() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->quit = true;
  }
  state_->reader_wakes.notify_one();
  state_->thread.join();
}

namespace {

// One positioned copy between two files, with what it learned on the way.
class RangeCopy {
 public:
  RangeCopy(int in, int out, const CopyProgress& progress, OverlappedReads::State* overlap = nullptr)
      : in_(in), out_(out), progress_(progress), overlap_(overlap) {}

  // Copies limit bytes of in from from into out at to, data regions only,
  // holes left as holes; ends early when in ends.
  CopyResult run(std::uint64_t from, std::uint64_t to, std::uint64_t limit, const struct stat& source) {
    device_ = source.st_dev;
    const std::uint64_t end = limit > UINT64_MAX - from ? UINT64_MAX : from + limit;
    // The length seen now bounds the search for holes. Past it, a source
    // that grows, or one whose length says nothing (procfs), is copied as
    // read until the limit or its end.
    const std::uint64_t known_end = std::min(end, static_cast<std::uint64_t>(std::max<off_t>(source.st_size, 0)));
    // A file with as many blocks as bytes has no holes to look for: two
    // calls saved per part, which count in a set of 262,144 small parts.
    bool seek_holes = S_ISREG(source.st_mode) &&
                      static_cast<std::uint64_t>(source.st_blocks) * 512 < static_cast<std::uint64_t>(source.st_size);
    bool ends_in_hole = false;
    for (std::uint64_t at = from; at < known_end;) {
      std::uint64_t data = at, hole = known_end;
      if (seek_holes) {
        off_t found = ::lseek(in_, static_cast<off_t>(at), SEEK_DATA);
        if (found >= 0) {
          data = std::min(static_cast<std::uint64_t>(found), known_end);
        } else if (errno == ENXIO) {
          // No data after at: a hole up to the end, or a file cut short
          // since its length was seen, which must not be taken for a hole
          // (its lost bytes would come out as zeros). One fstat, only where
          // the search finds no more data.
          struct stat now {};
          if (::fstat(in_, &now) != 0) {
            stop(Stop::read_failed, errno);
            return result_;
          }
          if (static_cast<std::uint64_t>(std::max<off_t>(now.st_size, 0)) < known_end) {
            stop(Stop::end_of_source, 0);
            return result_;
          }
          data = known_end;
        } else {
          seek_holes = false;  // the file system keeps no holes: all is data
        }
      }
      if (seek_holes && data < known_end) {
        off_t found = ::lseek(in_, static_cast<off_t>(data), SEEK_HOLE);
        if (found >= 0) hole = std::min(static_cast<std::uint64_t>(found), known_end);
      }
      if (data > at) {
        if (!leave_hole(to + (at - from), data - at)) return result_;
        ends_in_hole = true;
      }
      if (hole > data) {
        ends_in_hole = false;
        if (copy_data(data, to + (data - from), hole - data, true) != Stop::limit) return result_;
      }
      at = hole;
    }
    if (ends_in_hole && !extend_to(to + result_.copied)) return result_;
    if (result_.copied < limit) copy_data(from + result_.copied, to + result_.copied, limit - result_.copied, false);
    return result_;
  }

 private:
  // Copies length bytes of data, in the kernel where that is the faster way
  // (may_use_kernel) and the kernel takes it, else through the buffer.
  // Returns limit once all is copied.
  Stop copy_data(std::uint64_t from, std::uint64_t to, std::uint64_t length, bool may_use_kernel) {
    while (length > 0) {
      if (interrupted()) return stop(Stop::interrupted, 0);
      if (int error = planned_fault(Operation::read)) return stop(Stop::read_failed, error);
      if (int error = planned_fault(Operation::write)) return stop(Stop::write_failed, error);
      ssize_t n;
      if (may_use_kernel && kernel_ok_ && kernel_is_faster(from, to)) {
        auto in_at = static_cast<off_t>(from);
        auto out_at = static_cast<off_t>(to);
        n = ::copy_file_range(in_, &in_at, out_, &out_at, static_cast<std::size_t>(std::min(length, kKernelBlock)), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && is_write_error(errno)) return stop(Stop::write_failed, errno);
        if (n <= 0) {
          // Declined, or 0 where a plain read might still find data (procfs):
          // the user-space copy decides.
          kernel_ok_ = false;
          continue;
        }
      } else if (overlap_ && length >= kOverlapAtLeast) {
        return copy_overlapped(from, to, length);
      } else {
        // Each read ends where the destination reaches a multiple of the
        // buffer, so that the writes after a part's first one start on a
        // page there: a write that starts inside a page makes the page
        // cache use small folios (pages in memory) instead of large ones.
        // Measured, 1 GiB joined from 1,440,000-byte parts in the page cache
        // with the reads overlapped: 0.87 of cat with aligned writes against
        // 0.92 without.
        char* buffer = thread_buffer();
        n = ::pread(in_, buffer,
                    static_cast<std::size_t>(std::min<std::uint64_t>(length, kBufferSize - to % kBufferSize)),
                    static_cast<off_t>(from));
        if (n == 0) return stop(Stop::end_of_source, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          return stop(Stop::read_failed, errno);
        }
        int error = 0;
        Stop wrote = write_all(out_, buffer, static_cast<std::size_t>(n), static_cast<off_t>(to), error);
        if (wrote != Stop::limit) return stop(wrote, error);
      }
      from += static_cast<std::uint64_t>(n);
      to += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint64_t>(n);
      counted(static_cast<std::uint64_t>(n));
    }
    return Stop::limit;
  }

  // Copies length bytes of data through the overlapped reader's blocks:
  // each is written while the reader fills the next. Returns limit once
  // all is copied; on every other way out the reader has let go first.
  Stop copy_overlapped(std::uint64_t from, std::uint64_t to, std::uint64_t length) {
    OverlappedReads::State& reads = *overlap_;
    reads.start(in_, from, length, to);
    // On every way out, an exception from the progress report too, the
    // reader lets go of the source before the caller may close it.
    struct Finish {
      OverlappedReads::State& reads;
      ~Finish() { reads.finish(); }
    } finish{reads};
    Stop why = Stop::limit;
    int error = 0;
    for (std::uint64_t index = 0; length > 0; ++index) {
      OverlappedReads::State::Read got = reads.next();
      if (interrupted()) {
        why = Stop::interrupted;
      } else if ((error = planned_fault(Operation::read)) != 0) {
        why = Stop::read_failed;
      } else if ((error = planned_fault(Operation::write)) != 0) {
        why = Stop::write_failed;
      } else if (got.got == 0) {
        why = Stop::end_of_source;
      } else if (got.got < 0) {
        why = Stop::read_failed;
        error = got.error;
      } else {
        why = write_all(out_, reads.block(index), static_cast<std::size_t>(got.got), static_cast<off_t>(to), error);
      }
      if (why != Stop::limit) break;
      reads.release();
      const auto n = static_cast<std::uint64_t>(got.got);
      to += n;
      length -= n;
      counted(n);
    }
    return why == Stop::limit ? why : stop(why, error);
  }

  bool kernel_is_faster(std::uint64_t from, std::uint64_t to) {
    if (!use_) use_ = kernel_copy_use(in_, device_);
    return !use_->never && (use_->any_offset || (from % use_->block == 0 && to % use_->block == 0));
  }

  // Leaves length bytes at at as a hole: nothing is written where the
  // destination ends before; what it holds already is punched out, or
  // overwritten with zeros where it cannot be.
  bool leave_hole(std::uint64_t at, std::uint64_t length) {
    if (out_size_ < 0) {
      struct stat info {};
      if (::fstat(out_, &info) != 0) return stop(Stop::write_failed, errno), false;
      out_size_ = S_ISREG(info.st_mode) ? info.st_size : INT64_MAX;  // no holes in devices
    }
    std::uint64_t filled =
        at < static_cast<std::uint64_t>(out_size_) ? std::min(length, static_cast<std::uint64_t>(out_size_) - at) : 0;
    if (filled > 0 && ::fallocate(out_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                                  static_cast<off_t>(filled)) != 0) {
      char* zeros = thread_buffer();
      std::memset(zeros, 0, kBufferSize);
      for (std::uint64_t done = 0; done < filled;) {
        if (interrupted()) return stop(Stop::interrupted, 0), false;
        auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(filled - done, kBufferSize));
        int error = 0;
        Stop wrote = write_all(out_, zeros, chunk, static_cast<off_t>(at + done), error);
        if (wrote != Stop::limit) return stop(wrote, error), false;
        done += chunk;
      }
    }
    counted(length);
    return true;
  }

  // Makes the destination at least length bytes long, the end a hole.
  bool extend_to(std::uint64_t length) {
    struct stat info {};
    if (::fstat(out_, &info) != 0) return stop(Stop::write_failed, errno), false;
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) >= length) return true;
    if (int error = lengthen_over_a_hole(out_, info.st_size, static_cast<off_t>(length)))
      return stop(Stop::write_failed, error), false;
    return true;
  }

  void counted(std::uint64_t bytes) {
    result_.copied += bytes;
    if (progress_) progress_(result_.copied);
  }

  Stop stop(Stop why, int error) {
    result_.stop = why;
    result_.error = error;
    return why;
  }

  int in_, out_;
  const CopyProgress& progress_;
  CopyResult result_;
  bool kernel_ok_ = true;
  dev_t device_ = 0;                  // in's device
  std::optional<KernelCopyUse> use_;  // what the kernel copy does there; asked when first needed
  std::int64_t out_size_ = -1;        // the destination's length before the copy; -1 until asked
  OverlappedReads::State* overlap_;   // the reader ahead of the buffer copy, or null
};

// Tried in this order on a source without positions. copy_file_range and
// sendfile take some devices; splice takes a pipe. Any of them may decline
// (or report 0 where the next one would find data), so the next one takes
// over, down to read and write, which is always right.
enum class Way { copy_range, send, splice_pipe, user_space };

Way next_way(Way way, const struct stat& source) {
  switch (way) {
    case Way::copy_range:
      return Way::send;
    case Way::send:
      return S_ISFIFO(source.st_mode) ? Way::splice_pipe : Way::user_space;
    default:
      return Way::user_space;
  }
}

ssize_t kernel_copy(Way way, int from, int to, std::size_t want) {
  switch (way) {
    case Way::copy_range:
      return ::copy_file_range(from, nullptr, to, nullptr, want, 0);
    case Way::send:
      return ::sendfile(to, from, nullptr, want);
    default:
      return ::splice(from, nullptr, to, nullptr, want, SPLICE_F_MOVE);
  }
}

// The copy from a pipe, a terminal or a device, at the current positions.
// Every call that may block waits first in wait_readable(), so that an
// interruption is noticed within kWaitMs even when no byte comes.
CopyResult stream_copy(int in, int out, std::uint64_t limit, const struct stat& source, const CopyProgress& progress) {
  CopyResult result;
  Way way = Way::copy_range;
  while (result.copied < limit) {
    if (!wait_readable(in)) {
      result.stop = Stop::interrupted;
      return result;
    }
    if ((result.error = planned_fault(Operation::read)) != 0) {
      result.stop = Stop::read_failed;
      return result;
    }
    if ((result.error = planned_fault(Operation::write)) != 0) {
      result.stop = Stop::write_failed;
      return result;
    }
    std::uint64_t left = limit - result.copied;
    ssize_t n;
    if (way != Way::user_space) {
      n = kernel_copy(way, in, out, static_cast<std::size_t>(std::min(left, kKernelBlock)));
      if (n <= 0 && !(n < 0 && errno == EINTR)) {
        way = next_way(way, source);
        continue;
      }
    } else {
      char* buffer = thread_buffer();
      n = ::read(in, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(left, kBufferSize)));
      if (n == 0) {
        result.stop = Stop::end_of_source;
        return result;
      }
      if (n < 0 && errno != EINTR) {
        result.stop = Stop::read_failed;
        result.error = errno;
        return result;
      }
      if (n > 0) {
        auto stop = write_all(out, buffer, static_cast<std::size_t>(n), -1, result.error);
        if (stop != Stop::limit) {
          result.stop = stop;
          return result;
        }
      }
    }
    if (n > 0) {
      result.copied += static_cast<std::uint64_t>(n);
      if (progress) progress(result.copied);
    }
  }
  return result;
}

// Starts the writeback of finished parts on a thread of its own. Measured,
// 1 GiB split into 15,728,640-byte parts on ext4 with a final sync: 1.43 s
// against 1.52 s without; but started on the copying thread it cost the
// split 0.35 s -> 0.39 s in the page cache, the time the kernel takes to
// queue the writes, which this thread takes off the copy.
class WritebackQueue {
 public:
  WritebackQueue() : most_waiting_(files_to_spare(kMaxWaiting)) {
    // Under a limit of open files that leaves no room, nothing is queued:
    // each part is closed at once and written back in the kernel's time.
    if (most_waiting_ == 0) return;
    SignalsHeldForNewThreads held;  // an interruption must reach the copy
    // A plain POSIX thread, not a detached std::thread: that one's state is
    // on the heap, reachable only from a thread that never ends, which a
    // leak checker at exit (and a child made by fork) counts as lost.
    // Where no thread is to be had (a process limit, no memory), the split
    // goes on without, and the kernel writes its parts back in its own time.
    pthread_t thread;
    auto start = [](void* queue) -> void* { static_cast<WritebackQueue*>(queue)->run(); };
    if (::pthread_create(&thread, nullptr, start, this) == 0) {
      ::pthread_detach(thread);
      started_ = true;
    }
  }

  // Whether push() can take a handle: false without a thread, or with no
  // room under the limit of open files (a copy of a handle would only cost one).
  bool takes() const { return started_; }

  // Takes fd, to be closed once its writeback started. A queue that is
  // full drops it: the kernel writes the part back in its own time.
  void push(int fd) {
    if (started_) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (held_ < most_waiting_) {
        ++held_;
        waiting_.push_back(fd);
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
    ready_.notify_one();
  }

 private:
  // Enough for every part a burst of small parts finishes in a moment;
  // fewer where the limit of open files is low (files_to_spare).
  static constexpr std::size_t kMaxWaiting = 64;

  [[noreturn]] void run() {
    for (;;) {
      int fd;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !waiting_.empty(); });
        fd = waiting_.front();
        waiting_.pop_front();
      }
      // Starts the writing without waiting for it to end.
      ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      ::close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      --held_;
    }
  }

  const std::size_t most_waiting_;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<int> waiting_;
  std::size_t held_ = 0;  // the waiting handles and the one being written back
};

// Made on first use and never destroyed: its thread runs until the process ends.
WritebackQueue& writeback_queue() {
  static WritebackQueue* queue = new WritebackQueue;
  return *queue;
}

}  // namespace

CopyResult copy_bytes(File& from, File& to, std::uint64_t limit, const CopyProgress& progress) {
  const int in = from.handle();
  const int out = to.handle();
  struct stat source {};
  if (::fstat(in, &source) != 0) return {Stop::read_failed, 0, errno};
  if (S_ISREG(source.st_mode)) {
    // A file with positions on both sides takes the positioned copy, holes
    // and all, and both positions then move past what it copied.
    off_t in_at = ::lseek(in, 0, SEEK_CUR);
    off_t out_at = ::lseek(out, 0, SEEK_CUR);
    if (in_at >= 0 && out_at >= 0) {
      CopyResult result =
          RangeCopy(in, out, progress)
              .run(static_cast<std::uint64_t>(in_at), static_cast<std::uint64_t>(out_at), limit, source);
      ::lseek(in, in_at + static_cast<off_t>(result.copied), SEEK_SET);
      ::lseek(out, out_at + static_cast<off_t>(result.copied), SEEK_SET);
      return result;
    }
  }
  return stream_copy(in, out, limit, source, progress);
}

CopyResult copy_range(File& from, std::uint64_t from_offset, File& to, std::uint64_t to_offset, std::uint64_t limit,
                      const CopyProgress& progress) {
  struct stat source {};
  if (::fstat(from.handle(), &source) != 0) return {Stop::read_failed, 0, errno};
  return RangeCopy(from.handle(), to.handle(), progress).run(from_offset, to_offset, limit, source);
}

namespace {

// What the copy reads of a status, from the one the caller took.
struct stat status_of(const FileInfo& from_info) {
  struct stat source {};
  source.st_mode = from_info.regular ? S_IFREG : 0;
  source.st_size = static_cast<off_t>(from_info.size);
  source.st_blocks = static_cast<blkcnt_t>(from_info.allocated / 512);
  source.st_dev = static_cast<dev_t>(from_info.device);
  return source;
}

}  // namespace

CopyResult copy_range(File& from, const FileInfo& from_info, std::uint64_t from_offset, File& to,
                      std::uint64_t to_offset, std::uint64_t limit, OverlappedReads& reads,
                      const CopyProgress& progress) {
  return RangeCopy(from.handle(), to.handle(), progress, reads.state())
      .run(from_offset, to_offset, limit, status_of(from_info));
}

CopyResult copy_range(File& from, const FileInfo& from_info, std::uint64_t from_offset, File& to,
                      std::uint64_t to_offset, std::uint64_t limit, const CopyProgress& progress) {
  return RangeCopy(from.handle(), to.handle(), progress).run(from_offset, to_offset, limit, status_of(from_info));
}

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
  const KernelCopyUse use = kernel_copy_use(from.handle(), info.st_dev);
  if (use.any_offset || (use.shares && to_offset % use.block == 0)) return;
  ::posix_fadvise(from.handle(), 0, 0, POSIX_FADV_WILLNEED);
}

void start_writeback(File& part, std::uint64_t size) {
  // Below 16 pages the hint costs more than it saves: a 4096-byte part
  // took four calls more with it (the copy, the hint, two closes' one
  // more, a wake-up).
  constexpr std::uint64_t kLeastWrittenBack = 64 << 10;
  if (size < kLeastWrittenBack) return;
  // A copy of the handle goes to the writeback thread, so that the part
  // may be closed meanwhile.
  if (planned_fault(Operation::writeback) != 0) return;  // the kernel writes the part back in its own time
  WritebackQueue& queue = writeback_queue();
  if (!queue.takes()) return;
  int fd = ::fcntl(part.handle(), F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) queue.push(fd);
}

}  // namespace platform
