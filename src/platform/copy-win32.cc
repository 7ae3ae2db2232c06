#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/copy.h"
#include "platform/fault_plan.h"
#include "platform/signals.h"
#include "platform/sparse_ranges.h"

namespace platform {
namespace {

// The size measured in copy.h; ReadFile and WriteFile take 32-bit counts.
constexpr DWORD kBufferSize = static_cast<DWORD>(kCopyBufferSize);
static_assert(kCopyBufferSize == kBufferSize);

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// Puts a handle's position back where it was when this was made.
class PositionKept {
 public:
  explicit PositionKept(HANDLE handle) : handle_(handle) {
    LARGE_INTEGER none{};
    kept_ = SetFilePointerEx(handle, none, &at_, FILE_CURRENT) != 0;
  }
  ~PositionKept() {
    if (kept_) SetFilePointerEx(handle_, at_, nullptr, FILE_BEGIN);
  }
  PositionKept(const PositionKept&) = delete;
  PositionKept& operator=(const PositionKept&) = delete;

 private:
  HANDLE handle_;
  LARGE_INTEGER at_{};
  bool kept_ = false;
};

// Writes size bytes of data to to, at offset where one is given, else at its
// position, however many calls it takes. False with the reason in result:
// a write that takes nothing and gives no reason means a full disk.
bool write_all(HANDLE to, const char* data, DWORD size, std::optional<std::uint64_t> offset, CopyResult& result) {
  for (DWORD written = 0; written < size;) {
    OVERLAPPED at = at_offset(offset.value_or(0) + written);
    DWORD wrote = 0;
    if (!WriteFile(to, data + written, size - written, &wrote, offset ? &at : nullptr) || wrote == 0) {
      DWORD error = GetLastError();
      result.stop = CopyResult::Stop::write_failed;
      result.error = static_cast<int>(wrote == 0 && error == 0 ? ERROR_DISK_FULL : error);
      return false;
    }
    written += wrote;
  }
  return true;
}

// Asks the fault plan before a block is read and written: false, with the
// planned reason in result, when it fails either.
bool fault_planned_for_block(CopyResult& result) {
  if ((result.error = planned_fault(Operation::read)) != 0) {
    result.stop = CopyResult::Stop::read_failed;
    return false;
  }
  if ((result.error = planned_fault(Operation::write)) != 0) {
    result.stop = CopyResult::Stop::write_failed;
    return false;
  }
  return true;
}

// Copies length bytes of from at from_offset into to at to_offset through
// the caller's buffer, counting into result; the positions of both handles
// stay as they were for the caller's purposes.
bool copy_positioned(HANDLE from, std::uint64_t from_offset, HANDLE to, std::uint64_t to_offset, std::uint64_t length,
                     char* block, CopyResult& result, std::uint64_t counted_before, const CopyProgress& progress) {
  for (std::uint64_t done = 0; done < length;) {
    if (interrupted()) {
      result.stop = CopyResult::Stop::interrupted;
      return false;
    }
    if (!fault_planned_for_block(result)) return false;
    DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(length - done, kBufferSize));
    OVERLAPPED in_at = at_offset(from_offset + done);
    DWORD got = 0;
    if (!ReadFile(from, block, want, &got, &in_at)) {
      DWORD error = GetLastError();
      if (error != ERROR_HANDLE_EOF) {
        result.stop = CopyResult::Stop::read_failed;
        result.error = static_cast<int>(error);
        return false;
      }
      got = 0;
    }
    if (got == 0) {
      result.stop = CopyResult::Stop::end_of_source;
      return false;
    }
    if (!write_all(to, block, got, to_offset + done, result)) return false;
    done += got;
    result.copied = counted_before + done;
    if (progress) progress(result.copied);
  }
  return true;
}

// True when from is a sparse file on a volume that keeps holes, and to
// (on its own volume) can be made sparse too.
bool sparse_pair(HANDLE from, HANDLE to) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(from, FileBasicInfo, &basic, sizeof basic) ||
      !(basic.FileAttributes & FILE_ATTRIBUTE_SPARSE_FILE))
    return false;
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(to, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ||
      !(flags & FILE_SUPPORTS_SPARSE_FILES))
    return false;
  DWORD bytes = 0;
  return DeviceIoControl(to, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &bytes, nullptr) != 0;
}

// Copies the data regions of [from_offset, from_offset + length) of a sparse
// file, leaving its holes as holes in to; false when the volume cannot list
// them, with nothing copied yet, so the caller copies every byte instead.
bool copy_sparse(HANDLE from, std::uint64_t from_offset, HANDLE to, std::uint64_t to_offset, std::uint64_t length,
                 char* block, CopyResult& result, const CopyProgress& progress) {
  // A batch of regions at a time keeps the memory flat however many there are.
  constexpr DWORD kBatch = 64;
  FILE_ALLOCATED_RANGE_BUFFER ranges[kBatch];
  std::uint64_t cursor = 0;  // relative to from_offset, everything before it done
  bool listed = false;
  while (cursor < length) {
    FILE_ALLOCATED_RANGE_BUFFER query{};
    query.FileOffset.QuadPart = static_cast<LONGLONG>(from_offset + cursor);
    query.Length.QuadPart = static_cast<LONGLONG>(length - cursor);
    DWORD bytes = 0;
    bool more = false;
    if (!DeviceIoControl(from, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, ranges, sizeof ranges, &bytes,
                         nullptr)) {
      DWORD error = GetLastError();
      if (error != ERROR_MORE_DATA) {
        if (!listed) return false;
        result.stop = CopyResult::Stop::read_failed;
        result.error = static_cast<int>(error);
        return true;
      }
      more = true;
    }
    listed = true;
    DWORD count = bytes / sizeof ranges[0];
    for (DWORD i = 0; i < count; ++i) {
      // A region may begin before this stretch (in the cluster it starts
      // in) or end past it: only what lies inside is this copy's.
      std::optional<Span> span =
          clamp_to_window(static_cast<std::uint64_t>(ranges[i].FileOffset.QuadPart),
                          static_cast<std::uint64_t>(ranges[i].Length.QuadPart), from_offset, length);
      if (!span) continue;
      std::uint64_t start = std::max(span->start, cursor), end = span->end;
      if (end <= start) continue;
      if (!copy_positioned(from, from_offset + start, to, to_offset + start, end - start, block, result, start,
                           progress))
        return true;
      cursor = end;
    }
    if (!more || count == 0) break;
  }
  // No more data: the rest is a hole, or the file was cut short since its
  // length was seen, which must not be taken for a hole (its lost bytes
  // would come out as zeros). One look at the length, once per copy.
  FILE_STANDARD_INFO now{};
  if (!GetFileInformationByHandleEx(from, FileStandardInfo, &now, sizeof now)) {
    result.stop = CopyResult::Stop::read_failed;
    result.error = static_cast<int>(GetLastError());
    return true;
  }
  if (static_cast<std::uint64_t>(std::max<LONGLONG>(now.EndOfFile.QuadPart, 0)) < from_offset + length) {
    result.stop = CopyResult::Stop::end_of_source;
    return true;
  }
  // The rest is a hole: nothing to write, the length covers it.
  result.copied = length;
  if (progress) progress(result.copied);
  return true;
}

// The position of a regular file on disk, nothing for anything else.
std::optional<std::uint64_t> disk_position(HANDLE handle) {
  FILE_STANDARD_INFO standard{};
  LARGE_INTEGER none{}, at{};
  if (GetFileType(handle) != FILE_TYPE_DISK ||
      !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) || standard.Directory ||
      !SetFilePointerEx(handle, none, &at, FILE_CURRENT))
    return std::nullopt;
  return static_cast<std::uint64_t>(at.QuadPart);
}

// Puts a handle's position at offset.
void move_to(HANDLE handle, std::uint64_t offset) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  SetFilePointerEx(handle, at, nullptr, FILE_BEGIN);
}

// copy_range(), which copy_bytes() calls for a file on disk.
CopyResult range_copy(File& from, std::uint64_t from_offset, File& to, std::uint64_t to_offset, std::uint64_t limit,
                      const CopyProgress& progress) {
  // Positioned reads and writes through OVERLAPPED offsets on synchronous
  // handles, with a buffer of each call's own so that calls may run at once.
  CopyResult result;
  std::unique_ptr<char[]> block(new char[kBufferSize]);
  HANDLE in = from.handle(), out = to.handle();
  // A positioned ReadFile or WriteFile on a synchronous handle moves the
  // handle's position all the same: it is put back on the way out. Calls at
  // once on one handle leave it undefined, which no caller then relies on.
  PositionKept keep_in(in), keep_out(out);
  FILE_STANDARD_INFO source{};
  std::uint64_t length = limit;
  bool sized = GetFileInformationByHandleEx(in, FileStandardInfo, &source, sizeof source);
  if (sized) {
    std::uint64_t size = static_cast<std::uint64_t>(source.EndOfFile.QuadPart);
    length = from_offset >= size ? 0 : std::min(limit, size - from_offset);
  }
  if (sized && length > 0 && sparse_pair(in, out) &&
      copy_sparse(in, from_offset, out, to_offset, length, block.get(), result, progress)) {
    if (result.stop != CopyResult::Stop::limit) return result;
    // A range that ends in a hole must still reach its length in to.
    FILE_STANDARD_INFO target{};
    std::uint64_t end = to_offset + length;
    if (GetFileInformationByHandleEx(out, FileStandardInfo, &target, sizeof target) &&
        static_cast<std::uint64_t>(target.EndOfFile.QuadPart) < end && !to.set_length(end)) {
      result.stop = CopyResult::Stop::write_failed;
      result.error = to.error();
      return result;
    }
  } else if (!copy_positioned(in, from_offset, out, to_offset, sized ? length : limit, block.get(), result, 0,
                              progress)) {
    return result;
  }
  if (result.copied < limit) result.stop = CopyResult::Stop::end_of_source;
  return result;
}

}  // namespace

CopyResult copy_bytes(File& from, File& to, std::uint64_t limit, const CopyProgress& progress) {
  // A file on disk into another is copied as copy_range copies it, holes
  // kept, from the current positions, which then move past the copy.
  if (std::optional<std::uint64_t> in_at = disk_position(from.handle())) {
    if (std::optional<std::uint64_t> out_at = disk_position(to.handle())) {
      CopyResult result = range_copy(from, *in_at, to, *out_at, limit, progress);
      move_to(from.handle(), *in_at + result.copied);
      move_to(to.handle(), *out_at + result.copied);
      return result;
    }
  }
  // A pipe, a console or a device as it comes, through one buffer of this
  // call's own.
  std::unique_ptr<char[]> block(new char[kBufferSize]);
  char* buffer = block.get();
  CopyResult result;
  while (result.copied < limit) {
    if (interrupted()) {
      result.stop = CopyResult::Stop::interrupted;
      return result;
    }
    if (!fault_planned_for_block(result)) return result;
    DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(limit - result.copied, kBufferSize));
    DWORD got = 0;
    if (!ReadFile(from.handle(), buffer, want, &got, nullptr)) {
      DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
        got = 0;  // a pipe's end
      else {
        result.stop = CopyResult::Stop::read_failed;
        result.error = static_cast<int>(error);
        return result;
      }
    }
    if (got == 0) {
      result.stop = CopyResult::Stop::end_of_source;
      return result;
    }
    if (!write_all(to.handle(), buffer, got, std::nullopt, result)) return result;
    result.copied += got;
    if (progress) progress(result.copied);
  }
  return result;
}

CopyResult copy_range(File& from, std::uint64_t from_offset, File& to, std::uint64_t to_offset, std::uint64_t limit,
                      const CopyProgress& progress) {
  return range_copy(from, from_offset, to, to_offset, limit, progress);
}

// No reader thread here yet: the copies run as copy_range() runs them.
struct OverlappedReads::State {};

OverlappedReads::OverlappedReads() = default;

OverlappedReads::~OverlappedReads() = default;

CopyResult copy_range(File& from, const FileInfo&, std::uint64_t from_offset, File& to, std::uint64_t to_offset,
                      std::uint64_t limit, OverlappedReads&, const CopyProgress& progress) {
  return copy_range(from, from_offset, to, to_offset, limit, progress);
}

CopyResult copy_range(File& from, const FileInfo&, std::uint64_t from_offset, File& to, std::uint64_t to_offset,
                      std::uint64_t limit, const CopyProgress& progress) {
  return copy_range(from, from_offset, to, to_offset, limit, progress);
}

// Windows reads ahead of a sequential reader on its own; no hint is given.
void hint_will_copy(File&, std::uint64_t) {}

// Windows writes back on its own schedule; FlushFileBuffers would wait for it.
void start_writeback(File&, std::uint64_t) {}

}  // namespace platform
