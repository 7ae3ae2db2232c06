// The copy engine, the same on every platform: the walk over a source's
// holes, the block loop, the reader thread ahead of it, and the copy of a
// stream, over the primitives of copy_primitives.h.
#include "platform/copy.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/copy_primitives.h"
#include "platform/fault_plan.h"
#include "platform/signals.h"
#include "platform/workers.h"

namespace platform {

using namespace copying;

namespace {

using Stop = CopyResult::Stop;

// In-kernel calls move this much at a time, so an interruption or a progress
// report is never far away.
constexpr std::uint64_t kKernelBlock = std::uint64_t{8} << 20;
// The user-space copy's buffer, of the size measured in copy.h.
constexpr std::size_t kBufferSize = kCopyBufferSize;
// The reader thread's block (OverlappedReads::State says why this size),
// on whose multiples of the joined file its writes begin.
constexpr std::size_t kReadAheadBlock = std::size_t{128} << 10;
// A data region shorter than this goes through the one buffer, even where
// a reader runs ahead: handing a block over costs a wake-up on each side,
// which a region of one or two blocks does not win back (a join of 4096-byte
// parts copies each part whole in one read and one write).
constexpr std::uint64_t kOverlapAtLeast = std::uint64_t{2} * kReadAheadBlock;

struct alignas(kPage) Buffer {
  char bytes[kBufferSize];
};

// The buffer of one copy, made on first use: the thread's own where buffers
// may be kept per thread (kThreadBuffers), so that a run of many small
// parts makes one, else one of this copy's own. Either way copies may run
// at once.
class CopyBuffer {
 public:
  char* get() {
    if constexpr (kThreadBuffers) {
      thread_local std::unique_ptr<Buffer> buffer;
      if (!buffer) buffer = std::make_unique<Buffer>();
      return buffer->bytes;
    } else {
      if (!own_) own_ = std::make_unique<Buffer>();
      return own_->bytes;
    }
  }

 private:
  std::unique_ptr<Buffer> own_;
};

// Writes all of data at offset at (or at the current position when at is
// empty); a short write is continued where it stopped.
Stop write_all(Handle to, const char* data, std::size_t size, std::optional<std::uint64_t> at, int& error) {
  while (size > 0) {
    Io n = write_at(to, data, size, at);
    if (n.bytes > 0) {
      data += n.bytes;
      size -= static_cast<std::size_t>(n.bytes);
      if (at) *at += static_cast<std::uint64_t>(n.bytes);
    } else if (n.again) {
      if (interrupted()) return Stop::interrupted;
    } else {
      error = n.error;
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

  std::unique_ptr<Block[]> blocks{new Block[kSlots]};
  Io reads[kSlots];  // what each block's read gave
  std::mutex mutex;
  std::condition_variable reader_wakes, writer_wakes;
  // The job, set by the writer.
  bool active = false;  // a job is posted and not yet finished by the writer
  bool cancel = false;  // the writer wants no more blocks
  Handle in{};
  std::uint64_t from = 0, left = 0;  // where the reader reads next, and how much is left
  std::uint64_t to = 0;              // where the writer writes that
  // Set by the reader: it has stopped for this job (all read, the end, an
  // error, or the writer's cancel) and touches neither the file nor the blocks.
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
      const Handle file = in;
      const std::uint64_t at = from;
      lock.unlock();
      // This thread holds the interruptions back (they reach the writer),
      // so a call cut short here is no interruption of the run: read again.
      Io got;
      do got = read_at(file, block(index), want, at);
      while (got.bytes < 0 && got.again);
      lock.lock();
      reads[index % kSlots] = got;
      ++filled;
      if (got.bytes > 0) {
        from += static_cast<std::uint64_t>(got.bytes);
        to += static_cast<std::uint64_t>(got.bytes);
        left -= static_cast<std::uint64_t>(got.bytes);
      }
      if (got.bytes <= 0 || left == 0) ended = true;
      writer_wakes.notify_one();
    }
  }

  // Posts the job of reading length bytes of file from at.
  void start(Handle file, std::uint64_t at, std::uint64_t length, std::uint64_t out_at) {
    std::lock_guard<std::mutex> hold(mutex);
    active = true;
    cancel = false;
    ended = false;
    in = file;
    from = at;
    left = length;
    to = out_at;
    filled = taken = 0;
    reader_wakes.notify_one();
  }

  // Waits for the next block in order; what its read gave.
  Io next() {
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
  RangeCopy(File& from, File& to, const CopyProgress& progress, OverlappedReads::State* overlap = nullptr)
      : in_(from.handle()), out_(to.handle()), to_(to), progress_(progress), overlap_(overlap) {}

  // Copies limit bytes of in from from into out at to, data regions only,
  // holes left as holes; ends early when in ends.
  CopyResult run(std::uint64_t from, std::uint64_t to, std::uint64_t limit, const FileInfo& source) {
    device_ = source.device;
    const std::uint64_t end = limit > UINT64_MAX - from ? UINT64_MAX : from + limit;
    // The length seen now bounds the search for holes. Past it, a source
    // that grows, or one whose length says nothing (procfs), is copied as
    // read until the limit or its end.
    const std::uint64_t known_end = std::min(end, source.size);
    bool seek_holes = from < known_end && holes_to_keep(in_, out_, source);
    bool ends_in_hole = false;
    for (std::uint64_t at = from; at < known_end;) {
      std::uint64_t data = at, hole = known_end;
      if (seek_holes) {
        switch (next_data(in_, at, known_end, data, hole)) {
          case Found::data:
            break;
          case Found::none: {
            // No data after at: a hole up to the end, or a file cut short
            // since its length was seen, which must not be taken for a hole
            // (its lost bytes would come out as zeros). One look at the
            // length, only where the search finds no more data.
            std::uint64_t now = 0;
            if (int error = current_length(in_, now)) {
              stop(Stop::read_failed, error);
              return result_;
            }
            if (now < known_end) {
              stop(Stop::end_of_source, 0);
              return result_;
            }
            data = hole = known_end;
            break;
          }
          case Found::no_holes:
            seek_holes = false;  // the file system keeps no holes: all is data
            data = at;
            hole = known_end;
            break;
        }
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
      Io n;
      if (may_use_kernel && kernel_ok_ && kernel_is_faster(from, to)) {
        n = kernel_copy_at(in_, from, out_, to, static_cast<std::size_t>(std::min(length, kKernelBlock)));
        if (n.again) continue;
        if (n.bytes < 0) return stop(Stop::write_failed, n.error);
        if (n.bytes == 0) {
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
        // 0.92 without (Linux; on Windows the same rule, not measured).
        char* buffer = buffer_.get();
        n = read_at(in_, buffer,
                    static_cast<std::size_t>(std::min<std::uint64_t>(length, kBufferSize - to % kBufferSize)), from);
        if (n.bytes == 0) return stop(Stop::end_of_source, 0);
        if (n.bytes < 0) {
          if (n.again) continue;
          return stop(Stop::read_failed, n.error);
        }
        int error = 0;
        Stop wrote = write_all(out_, buffer, static_cast<std::size_t>(n.bytes), to, error);
        if (wrote != Stop::limit) return stop(wrote, error);
      }
      const auto moved = static_cast<std::uint64_t>(n.bytes);
      from += moved;
      to += moved;
      length -= moved;
      counted(moved);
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
      Io got = reads.next();
      if (interrupted()) {
        why = Stop::interrupted;
      } else if ((error = planned_fault(Operation::read)) != 0) {
        why = Stop::read_failed;
      } else if ((error = planned_fault(Operation::write)) != 0) {
        why = Stop::write_failed;
      } else if (got.bytes == 0) {
        why = Stop::end_of_source;
      } else if (got.bytes < 0) {
        why = Stop::read_failed;
        error = got.error;
      } else {
        why = write_all(out_, reads.block(index), static_cast<std::size_t>(got.bytes), to, error);
      }
      if (why != Stop::limit) break;
      reads.release();
      const auto n = static_cast<std::uint64_t>(got.bytes);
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
    if (!out_size_) {
      std::uint64_t size = 0;
      bool regular = false;
      if (int error = length_and_kind(out_, size, regular)) return stop(Stop::write_failed, error), false;
      out_size_ = regular ? size : UINT64_MAX;  // no holes in devices
    }
    std::uint64_t filled = at < *out_size_ ? std::min(length, *out_size_ - at) : 0;
    if (filled > 0 && punch_hole(out_, at, filled) != 0) {
      char* zeros = buffer_.get();
      std::memset(zeros, 0, kBufferSize);
      for (std::uint64_t done = 0; done < filled;) {
        if (interrupted()) return stop(Stop::interrupted, 0), false;
        auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(filled - done, kBufferSize));
        int error = 0;
        Stop wrote = write_all(out_, zeros, chunk, at + done, error);
        if (wrote != Stop::limit) return stop(wrote, error), false;
        done += chunk;
      }
    }
    counted(length);
    return true;
  }

  // Makes the destination at least length bytes long, the end a hole.
  bool extend_to(std::uint64_t length) {
    if (int error = lengthen_over_hole(to_, length)) return stop(Stop::write_failed, error), false;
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

  Handle in_, out_;
  File& to_;
  const CopyProgress& progress_;
  CopyResult result_;
  CopyBuffer buffer_;
  bool kernel_ok_ = true;
  std::uint64_t device_ = 0;               // in's device
  std::optional<KernelCopyUse> use_;       // what the kernel copy does there; asked when first needed
  std::optional<std::uint64_t> out_size_;  // the destination's length before the copy; asked when first needed
  OverlappedReads::State* overlap_;        // the reader ahead of the buffer copy, or null
};

CopyResult range_copy(File& from, const FileInfo& from_info, std::uint64_t from_offset, File& to,
                      std::uint64_t to_offset, std::uint64_t limit, OverlappedReads::State* overlap,
                      const CopyProgress& progress) {
  PositionsKept kept(from.handle(), to.handle());
  return RangeCopy(from, to, progress, overlap).run(from_offset, to_offset, limit, from_info);
}

// The copy from a pipe, a terminal or a device, at the current positions.
// Every block waits first in wait_readable(), so that an interruption is
// noticed even when no byte comes. The kernel's stream copies are tried
// first (stream_kernel_copy); any of them may decline (or report 0 where
// the next one would find data), so the next one takes over, down to read
// and write, which is always right.
CopyResult stream_copy(Handle in, Handle out, std::uint64_t limit, bool fifo, const CopyProgress& progress) {
  CopyResult result;
  CopyBuffer block;
  int way = kFirstStreamWay;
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
    Io n;
    if (way >= 0) {
      n = stream_kernel_copy(way, in, out, static_cast<std::size_t>(std::min(left, kKernelBlock)), fifo);
    } else {
      char* buffer = block.get();
      n = read_stream(in, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(left, kBufferSize)));
      if (n.bytes == 0) {
        result.stop = Stop::end_of_source;
        return result;
      }
      if (n.bytes < 0 && !n.again) {
        result.stop = Stop::read_failed;
        result.error = n.error;
        return result;
      }
      if (n.bytes > 0) {
        auto stop = write_all(out, buffer, static_cast<std::size_t>(n.bytes), std::nullopt, result.error);
        if (stop != Stop::limit) {
          result.stop = stop;
          return result;
        }
      }
    }
    if (n.bytes > 0) {
      result.copied += static_cast<std::uint64_t>(n.bytes);
      if (progress) progress(result.copied);
    }
  }
  return result;
}

}  // namespace

CopyResult copy_bytes(File& from, File& to, std::uint64_t limit, const CopyProgress& progress) {
  const Handle in = from.handle();
  const Handle out = to.handle();
  Status source;
  if (int error = status(in, source)) return {Stop::read_failed, 0, error};
  if (source.regular) {
    // A file with positions on both sides takes the positioned copy, holes
    // and all, and both positions then move past what it copied.
    std::optional<std::uint64_t> in_at = position(in);
    std::optional<std::uint64_t> out_at = position(out);
    if (in_at && out_at) {
      CopyResult result = range_copy(from, source.info, *in_at, to, *out_at, limit, nullptr, progress);
      set_position(in, *in_at + result.copied);
      set_position(out, *out_at + result.copied);
      return result;
    }
  }
  return stream_copy(in, out, limit, source.fifo, progress);
}

CopyResult copy_range(File& from, const FileInfo& from_info, std::uint64_t from_offset, File& to,
                      std::uint64_t to_offset, std::uint64_t limit, OverlappedReads& reads,
                      const CopyProgress& progress) {
  return range_copy(from, from_info, from_offset, to, to_offset, limit, reads.state(), progress);
}

CopyResult copy_range(File& from, const FileInfo& from_info, std::uint64_t from_offset, File& to,
                      std::uint64_t to_offset, std::uint64_t limit, const CopyProgress& progress) {
  return range_copy(from, from_info, from_offset, to, to_offset, limit, nullptr, progress);
}

}  // namespace platform
