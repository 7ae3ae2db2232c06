// Moves bytes from one open file to another, in the kernel where it can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/files.h"

namespace platform {

// The buffer of a copy through user space, on every platform. Measured on
// ext4, 1 GiB into 1,440,000-byte parts from the page cache: 0.40 s with
// 128 KiB, 0.43 s with 64 KiB, 0.50 s with 32 KiB and with 256 KiB (the
// larger one no longer stays in the cache).
inline constexpr std::size_t kCopyBufferSize = std::size_t{128} << 10;

struct CopyResult {
  enum class Stop { limit, end_of_source, read_failed, write_failed, interrupted };
  Stop stop = Stop::limit;
  std::uint64_t copied = 0;
  int error = 0;
};

// Called after each block with the bytes copied so far by this call.
using CopyProgress = std::function<void(std::uint64_t copied)>;

// Copies from the current position of from to that of to, until limit bytes
// are copied or from ends, and moves both positions past what it copied.
// Memory use is one fixed buffer whatever the size. A regular source is
// copied as copy_range() copies it, holes left as holes; a pipe, a terminal
// or a device as it comes, the wait for more data cut short by an interruption.
CopyResult copy_bytes(File& from, File& to, std::uint64_t limit, const CopyProgress& progress = {});

// Copies up to limit bytes of from, a regular file whose status from_info
// the caller holds (a split's source, looked at once for all its parts: one
// call per part saved; a source that changes meanwhile is the caller's to
// find), starting at from_offset, into to at to_offset, without using or
// moving to's position, so that several copies may run at once on one
// source, each into its own destination. Safe to call from several threads
// at once; from's position is left anywhere (the search for holes moves it).
// Ends early only when from ends.
//
// Only the data is copied: what the source's file system reports as a hole
// stays a hole in to (what to held there is punched out, or overwritten with
// zeros where it cannot be), and where the range ends in a hole to is made
// long enough. copied counts the holes, so that afterwards to is at least
// to_offset + copied bytes long and reads back as the source does. Where
// the file system reports no holes the whole range is copied as data.
CopyResult copy_range(File& from, const FileInfo& from_info, std::uint64_t from_offset, File& to,
                      std::uint64_t to_offset, std::uint64_t limit, const CopyProgress& progress = {});

// A reader thread that the copies of one run share, one copy at a time:
// a copy through the buffer then reads its next block while the current
// one is written, so that it takes about as long as the slower of the two
// instead of both. Only for a run that copies one file after the other (a
// join); a split's workers already keep the processors busy. Where no
// thread or memory is to be had, the copies run as without it.
class OverlappedReads {
 public:
  // Starts the reader thread, or none where it cannot.
  OverlappedReads();
  // Stops the reader thread.
  ~OverlappedReads();
  OverlappedReads(const OverlappedReads&) = delete;
  OverlappedReads& operator=(const OverlappedReads&) = delete;

  struct State;
  // The reader's state, or null where no reader runs.
  State* state() const { return state_.get(); }

 private:
  std::unique_ptr<State> state_;
};

// copy_range() with its reads made ahead on reads' thread. Not for copies
// at once: one copy at a time may use one OverlappedReads.
CopyResult copy_range(File& from, const FileInfo& from_info, std::uint64_t from_offset, File& to,
                      std::uint64_t to_offset, std::uint64_t limit, OverlappedReads& reads,
                      const CopyProgress& progress = {});

// Tells the system that all of from is about to be copied to to_offset of a
// file on the same file system, so that it starts reading from from the
// disk now, unless that copy reads nothing (it shares the extents, or a
// server makes it). POSIX; nothing on Windows.
void hint_will_copy(File& from, std::uint64_t to_offset);

// Starts writing length bytes at offset of a file about to be forced to
// disk, on the calling thread and without waiting: its sync then finds the
// writing under way, and the disk has every finished part at once rather
// than one at a time as the syncs come (ext4, 1 GiB split into 15 MiB
// parts, every part forced, with a final sync: 0.92 of GNU split's time,
// 1.27 without). The calling thread's moment to queue the writes is spent
// where the disk sets the pace anyway, and no handle is copied. Nothing
// below a few pages, which the hint would cost more than it saves.
void start_writeback_now(File& file, std::uint64_t offset, std::uint64_t length);

}  // namespace platform
