// The copy primitives of Windows (copy_primitives.h), and its hints.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <optional>

#include "platform/copy.h"
#include "platform/copy_primitives.h"
#include "platform/signals.h"
#include "platform/sparse_ranges.h"

namespace platform {
namespace copying {
namespace {

// ReadFile and WriteFile take 32-bit counts; the copy's blocks are far below.
DWORD count_of(std::size_t size) { return static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD)); }

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

Io failed(DWORD error) { return {-1, static_cast<int>(error), false}; }

bool standard_info(Handle file, FILE_STANDARD_INFO& into) {
  return GetFileInformationByHandleEx(file, FileStandardInfo, &into, sizeof into) != 0;
}

// A regular file on disk: neither a pipe, a console, a device nor a folder.
bool on_disk(Handle file, FILE_STANDARD_INFO& standard) {
  return GetFileType(file) == FILE_TYPE_DISK && standard_info(file, standard) && !standard.Directory;
}

}  // namespace

Io read_at(Handle from, char* into, std::size_t size, std::uint64_t offset) {
  OVERLAPPED at = at_offset(offset);
  DWORD got = 0;
  if (!ReadFile(from, into, count_of(size), &got, &at)) {
    DWORD error = GetLastError();
    if (error != ERROR_HANDLE_EOF) return failed(error);
    got = 0;
  }
  return {got, 0, false};
}

Io write_at(Handle to, const char* data, std::size_t size, std::optional<std::uint64_t> offset) {
  OVERLAPPED at = at_offset(offset.value_or(0));
  DWORD wrote = 0;
  if (!WriteFile(to, data, count_of(size), &wrote, offset ? &at : nullptr) || wrote == 0) {
    // A write that takes nothing and gives no reason means a full disk.
    DWORD error = GetLastError();
    return failed(wrote == 0 && error == 0 ? ERROR_DISK_FULL : error);
  }
  return {wrote, 0, false};
}

Io read_stream(Handle from, char* into, std::size_t size) {
  DWORD got = 0;
  if (!ReadFile(from, into, count_of(size), &got, nullptr)) {
    DWORD error = GetLastError();
    if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) return failed(error);
    got = 0;  // a pipe's end
  }
  return {got, 0, false};
}

// No wait for data to come: the flag is looked at before each read, which
// a pipe or console with nothing to read holds off until it gives some.
bool wait_readable(Handle) { return !interrupted(); }

int status(Handle from, Status& into) {
  FILE_STANDARD_INFO standard{};
  // A file on disk whose length cannot be read fails the copy, as fstat's
  // failure does on POSIX; anything else is a stream.
  const bool disk = GetFileType(from) == FILE_TYPE_DISK;
  if (disk && !standard_info(from, standard)) return static_cast<int>(GetLastError());
  into.regular = disk && !standard.Directory;
  into.fifo = false;
  into.info.regular = into.regular;
  if (into.regular) {
    into.info.size = static_cast<std::uint64_t>(std::max<LONGLONG>(standard.EndOfFile.QuadPart, 0));
    into.info.allocated = static_cast<std::uint64_t>(std::max<LONGLONG>(standard.AllocationSize.QuadPart, 0));
  }
  return 0;
}

std::optional<std::uint64_t> position(Handle file) {
  FILE_STANDARD_INFO standard{};
  LARGE_INTEGER none{}, at{};
  if (!on_disk(file, standard) || !SetFilePointerEx(file, none, &at, FILE_CURRENT)) return std::nullopt;
  return static_cast<std::uint64_t>(at.QuadPart);
}

void set_position(Handle file, std::uint64_t offset) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
}

// A positioned ReadFile or WriteFile on a synchronous handle moves the
// handle's position all the same: it is put back on the way out. Calls at
// once on one handle leave it undefined, which no caller then relies on.
PositionsKept::PositionsKept(Handle from, Handle to) : from_(from), to_(to) {
  LARGE_INTEGER none{}, at{};
  if (SetFilePointerEx(from, none, &at, FILE_CURRENT)) from_at_ = static_cast<std::uint64_t>(at.QuadPart);
  if (SetFilePointerEx(to, none, &at, FILE_CURRENT)) to_at_ = static_cast<std::uint64_t>(at.QuadPart);
}

PositionsKept::~PositionsKept() {
  if (from_at_) set_position(from_, *from_at_);
  if (to_at_) set_position(to_, *to_at_);
}

// True when from is a sparse file, and to (on its own volume) can be made
// sparse too.
bool holes_to_keep(Handle from, Handle to, const FileInfo&) {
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

Found next_data(Handle from, std::uint64_t at, std::uint64_t end, std::uint64_t& data, std::uint64_t& hole) {
  FILE_ALLOCATED_RANGE_BUFFER query{}, range{};
  query.FileOffset.QuadPart = static_cast<LONGLONG>(at);
  query.Length.QuadPart = static_cast<LONGLONG>(end - at);
  DWORD bytes = 0;
  // One region a call: ERROR_MORE_DATA says there are more, asked next. A
  // region may begin before the position (in the cluster it starts in) or
  // end past the window: only what lies inside is this copy's.
  const bool answered = DeviceIoControl(from, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, &range,
                                        sizeof range, &bytes, nullptr) != 0;
  const bool more = !answered && GetLastError() == ERROR_MORE_DATA;
  Span span;
  switch (read_region_answer(answered, more, bytes, sizeof range, static_cast<std::uint64_t>(range.FileOffset.QuadPart),
                             static_cast<std::uint64_t>(range.Length.QuadPart), at, end, span)) {
    case RegionAnswer::data:
      data = span.start;
      hole = span.end;
      return Found::data;
    case RegionAnswer::none:
      return Found::none;
    case RegionAnswer::unknown:
      break;
  }
  return Found::no_holes;
}

int current_length(Handle file, std::uint64_t& length) {
  FILE_STANDARD_INFO now{};
  if (!standard_info(file, now)) return static_cast<int>(GetLastError());
  length = static_cast<std::uint64_t>(std::max<LONGLONG>(now.EndOfFile.QuadPart, 0));
  return 0;
}

int length_and_kind(Handle file, std::uint64_t& length, bool& regular) {
  FILE_STANDARD_INFO standard{};
  const bool disk = GetFileType(file) == FILE_TYPE_DISK;
  if (disk && !standard_info(file, standard)) return static_cast<int>(GetLastError());
  regular = disk && !standard.Directory;
  length = regular ? static_cast<std::uint64_t>(std::max<LONGLONG>(standard.EndOfFile.QuadPart, 0)) : 0;
  return 0;
}

int punch_hole(Handle file, std::uint64_t at, std::uint64_t length) {
  FILE_ZERO_DATA_INFORMATION zero{};
  zero.FileOffset.QuadPart = static_cast<LONGLONG>(at);
  zero.BeyondFinalZero.QuadPart = static_cast<LONGLONG>(at + length);
  DWORD bytes = 0;
  return DeviceIoControl(file, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &bytes, nullptr)
             ? 0
             : static_cast<int>(GetLastError());
}

int lengthen_over_hole(File& to, std::uint64_t length) {
  FILE_STANDARD_INFO target{};
  // A length that cannot be read fails the copy: the file could be left
  // shorter than the copy says.
  if (!standard_info(to.handle(), target)) return static_cast<int>(GetLastError());
  if (static_cast<std::uint64_t>(target.EndOfFile.QuadPart) >= length) return 0;
  return to.set_length(length) ? 0 : to.error();
}

// No kernel copy: ReadFile and WriteFile through the buffer everywhere.
KernelCopyUse kernel_copy_use(Handle, std::uint64_t) {
  KernelCopyUse use;
  use.never = true;
  return use;
}

Io kernel_copy_at(Handle, std::uint64_t, Handle, std::uint64_t, std::size_t) { return {}; }

// Never called: kFirstStreamWay starts every stream copy at read and write.
Io stream_kernel_copy(int& way, Handle, Handle, std::size_t, bool) {
  way = -1;
  return {};
}

}  // namespace copying

// Windows reads ahead of a sequential reader on its own; no hint is given.
void hint_will_copy(File&, std::uint64_t) {}

// Windows writes back on its own schedule; FlushFileBuffers would wait for
// it, so no writeback is started here.
void start_writeback_now(File&, std::uint64_t, std::uint64_t) {}

}  // namespace platform
