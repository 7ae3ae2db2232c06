// The per-platform calls under the copy engine (copy.cc), defined in
// copy-posix.cc and copy-win32.cc. Everything decided above them (the walk
// over holes, what a hole in the destination becomes, the block loop with
// its interruption check and the fault plan, the end of a file, the reader
// thread) is written once, in copy.cc, the only caller of these. The
// hints at the end of the table are copy.h's own, which the split and the
// join call.
//
//   read_at             POSIX: pread. Windows: ReadFile with an OVERLAPPED
//                       offset on the synchronous handle, ERROR_HANDLE_EOF
//                       taken for the end; the call moves the handle's
//                       position all the same (PositionsKept).
//   write_at            POSIX: pwrite, or write at the position; a write of
//                       0 bytes means a full disk (ENOSPC). Windows: WriteFile,
//                       with an OVERLAPPED offset or at the position; one that
//                       takes nothing and gives no reason means a full disk
//                       (ERROR_DISK_FULL). One call: copy.cc continues a
//                       short write where it stopped.
//   read_stream         POSIX: read at the position. Windows: ReadFile at the
//                       position, ERROR_BROKEN_PIPE (a pipe's writer went) and
//                       ERROR_HANDLE_EOF taken for the end.
//   wait_readable       POSIX: poll for POLLIN, kWaitMs at a time, looking at
//                       the interruption flag between waits, so that a pipe or
//                       terminal with nothing to read cannot hold an
//                       interruption off. Windows: no wait, only the flag is
//                       looked at, so a pipe or console with nothing to read
//                       holds the interruption off until it gives some.
//   status              What copy_bytes() needs of a source: POSIX fstat.
//                       Windows: GetFileType (only a disk file is regular) and
//                       FileStandardInfo (a folder is not).
//   position,           POSIX: lseek(SEEK_CUR / SEEK_SET); fails on a pipe.
//   set_position        Windows: SetFilePointerEx, only on a disk file that is
//                       not a folder.
//   PositionsKept       Windows: puts both handles' positions back after a
//                       positioned copy, as a positioned ReadFile or WriteFile
//                       on a synchronous handle moves the position all the
//                       same. POSIX: nothing (pread and pwrite leave it).
//   holes_to_keep       Whether a copy's source may have holes worth a
//                       search, with the destination made ready to keep
//                       them. POSIX: a regular file with fewer blocks than
//                       bytes (two calls saved per part that has none).
//                       Windows: a source marked sparse
//                       (FILE_ATTRIBUTE_SPARSE_FILE), a destination volume
//                       that keeps holes, and the destination then marked
//                       sparse (FSCTL_SET_SPARSE).
//   next_data           The first data region at or after a position. POSIX:
//                       lseek SEEK_DATA, then SEEK_HOLE for its end; ENXIO
//                       means no more data; any other refusal means the file
//                       system keeps no holes. Windows:
//                       FSCTL_QUERY_ALLOCATED_RANGES for one region (it lists
//                       whole clusters: a region may begin before the
//                       position, clamp_to_window cuts it); a refusal means
//                       no holes known, and so is every answer it cannot
//                       read (read_region_answer, sparse_ranges.h).
//   length_and_kind     The destination's length now, and whether it is a
//                       regular file (a device has no holes). POSIX: fstat.
//                       Windows: GetFileType and FileStandardInfo.
//   current_length      The source's length now, where a search found no more
//                       data. POSIX: fstat. Windows: FileStandardInfo.
//   punch_hole          POSIX: fallocate(PUNCH_HOLE | KEEP_SIZE). Windows:
//                       FSCTL_SET_ZERO_DATA, which frees the clusters of a
//                       sparse file and writes zeros in any other. Where it
//                       fails copy.cc writes zeros.
//   lengthen_over_hole  Makes a regular destination at least as long, the new
//                       end a hole. POSIX: ftruncate, then the XFS
//                       preallocation punched out (lengthen-posix.h).
//                       Windows: File::set_length (it asks the fault plan).
//   kernel_copy_use,    POSIX: copy_file_range, which the file system may
//   kernel_copy_at      decline (then the buffer copies); KernelCopyUse says
//                       per file system where it is the faster one. Windows:
//                       none (never).
//   stream_kernel_copy  POSIX: for a pipe, a terminal or a device,
//                       copy_file_range, then sendfile, then splice from a
//                       pipe, each given up for the next once it declines.
//                       Windows: none.
//   hint_will_copy      The hints of copy.h, declared there. POSIX:
//                       posix_fadvise(WILLNEED), unless KernelCopyUse says
//                       the copy reads nothing. Windows: nothing, it reads
//                       ahead of a sequential reader on its own.
//   start_writeback_now POSIX: sync_file_range(WRITE) on the caller's thread.
//                       Windows: nothing, it writes back on its own
//                       schedule, and FlushFileBuffers would wait.
//
// The reader thread (OverlappedReads) is copy.cc's, on both platforms: it
// calls only read_at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/copy.h"
#include "platform/files.h"

namespace platform::copying {

using Handle = NativeHandle;

// The kernel copy is the faster one only where both offsets fall on a block
// of the file system (a page unless it says otherwise, KernelCopyUse): a
// join of 15,728,640-byte parts takes 0.31 s per GiB with it, but one of
// 1,440,000-byte parts, whose offsets mostly fall inside pages, 0.36 s
// against 0.32 s through the reader thread (doc/speed.md). The buffers are
// aligned to it too.
inline constexpr std::uint64_t kPage = 4096;

// What one call moved: bytes > 0; 0 for the end of a read (a kernel copy:
// declined); < 0 failed with error, or, with again, cut short by a signal
// (POSIX's EINTR), to be called again once the interruption flag is seen.
struct Io {
  std::int64_t bytes = 0;
  int error = 0;
  bool again = false;
};

Io read_at(Handle from, char* into, std::size_t size, std::uint64_t offset);
// At offset, or at the position where offset is empty.
Io write_at(Handle to, const char* data, std::size_t size, std::optional<std::uint64_t> offset);
Io read_stream(Handle from, char* into, std::size_t size);
// False for an interruption, else once from has something to read, its
// writer went, or the wait failed (a failure shows in the read).
bool wait_readable(Handle from);

// What copy_bytes() needs to know of its source.
struct Status {
  bool regular = false;  // with positions: a positioned copy
  bool fifo = false;     // a pipe (splice takes it)
  FileInfo info;         // regular, size, allocated and device filled
};
// 0 or the reason.
int status(Handle from, Status& into);
std::optional<std::uint64_t> position(Handle file);
void set_position(Handle file, std::uint64_t offset);

class PositionsKept {
 public:
  PositionsKept(Handle from, Handle to);
  ~PositionsKept();
  PositionsKept(const PositionsKept&) = delete;
  PositionsKept& operator=(const PositionsKept&) = delete;

 private:
  // Windows' alone: POSIX has no positions to put back.
  [[maybe_unused]] Handle from_, to_;
  [[maybe_unused]] std::optional<std::uint64_t> from_at_, to_at_;
};

bool holes_to_keep(Handle from, Handle to, const FileInfo& from_info);

// Where next_data() found the next data of [at, end).
enum class Found {
  data,      // [data, hole) is data, [at, data) a hole
  none,      // no data from at on (or the file was cut short: current_length)
  no_holes,  // the file system tells of no holes: copy the rest as data
};
Found next_data(Handle from, std::uint64_t at, std::uint64_t end, std::uint64_t& data, std::uint64_t& hole);
// 0 or the reason.
int current_length(Handle file, std::uint64_t& length);
// 0 or the reason; a device is not regular (its length is taken as endless).
int length_and_kind(Handle file, std::uint64_t& length, bool& regular);
// 0 or the reason.
int punch_hole(Handle file, std::uint64_t at, std::uint64_t length);
// 0 or the reason; nothing where to is not regular or already long enough.
int lengthen_over_hole(File& to, std::uint64_t length);

// What the kernel copy does on a file system, learned once per run.
struct KernelCopyUse {
  std::uint64_t block = kPage;  // offsets on a multiple of this go to the kernel
  bool any_offset = false;      // the server copies: any offset goes to the kernel
  bool shares = false;          // block-aligned copies share extents and read nothing
  bool never = false;           // the buffer is faster at every offset
};
KernelCopyUse kernel_copy_use(Handle from, std::uint64_t device);
// bytes copied; 0 declined (the buffer copy decides); < 0 with error: the
// destination failed (a full disk, a quota); again as read_at.
Io kernel_copy_at(Handle from, std::uint64_t from_offset, Handle to, std::uint64_t to_offset, std::size_t size);
// The next of the kernel's stream copies, from way on (0 the first): bytes,
// or 0 with way moved on when it declined; way < 0 once none is left.
Io stream_kernel_copy(int& way, Handle from, Handle to, std::size_t size, bool fifo);
// kFirstStreamWay: the way a stream copy starts with, -1 where there is no
// kernel copy. kThreadBuffers: whether a copy's buffer may be the thread's
// own. With a thread_local that has a destructor, cleave.exe (MinGW-w64,
// static runtime) crashed in most splits under Wine; the cause was not found
// (GCC bug 83562 is one known fault of such destructors on 32-bit MinGW), so
// on Windows each copy makes its own buffer, 128 KiB a part.
#ifdef _WIN32
inline constexpr int kFirstStreamWay = -1;
inline constexpr bool kThreadBuffers = false;
#else
inline constexpr int kFirstStreamWay = 0;
inline constexpr bool kThreadBuffers = true;
#endif

}  // namespace platform::copying
