#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/copy.h"
#include "platform/signals.h"

namespace platform {
namespace {

// One buffer for every copy; ReadFile and WriteFile take 32-bit counts.
constexpr DWORD kBufferSize = 1 << 20;
char buffer[kBufferSize];

}  // namespace

CopyResult copy_bytes(File& from, File& to, std::uint64_t limit, const CopyProgress& progress) {
  CopyResult result;
  while (result.copied < limit) {
    if (interrupted()) {
      result.stop = CopyResult::Stop::interrupted;
      return result;
    }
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
    for (DWORD done = 0; done < got;) {
      DWORD wrote = 0;
      if (!WriteFile(to.handle(), buffer + done, got - done, &wrote, nullptr) || wrote == 0) {
        result.stop = CopyResult::Stop::write_failed;
        result.error = static_cast<int>(wrote == 0 && GetLastError() == 0 ? ERROR_DISK_FULL : GetLastError());
        return result;
      }
      done += wrote;
    }
    result.copied += got;
    if (progress) progress(result.copied);
  }
  return result;
}

CopyResult copy_range(File& from, std::uint64_t from_offset, File& to, std::uint64_t to_offset, std::uint64_t limit,
                      const CopyProgress& progress) {
  // Positioned reads and writes through OVERLAPPED offsets on synchronous handles.
  CopyResult result;
  std::unique_ptr<char[]> own(new char[kBufferSize]);
  while (result.copied < limit) {
    if (interrupted()) {
      result.stop = CopyResult::Stop::interrupted;
      return result;
    }
    DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(limit - result.copied, kBufferSize));
    OVERLAPPED at{};
    std::uint64_t in_at = from_offset + result.copied;
    at.Offset = static_cast<DWORD>(in_at);
    at.OffsetHigh = static_cast<DWORD>(in_at >> 32);
    DWORD got = 0;
    if (!ReadFile(from.handle(), own.get(), want, &got, &at)) {
      DWORD error = GetLastError();
      if (error != ERROR_HANDLE_EOF) {
        result.stop = CopyResult::Stop::read_failed;
        result.error = static_cast<int>(error);
        return result;
      }
      got = 0;
    }
    if (got == 0) {
      result.stop = CopyResult::Stop::end_of_source;
      return result;
    }
    for (DWORD done = 0; done < got;) {
      OVERLAPPED out_at{};
      std::uint64_t where = to_offset + result.copied + done;
      out_at.Offset = static_cast<DWORD>(where);
      out_at.OffsetHigh = static_cast<DWORD>(where >> 32);
      DWORD wrote = 0;
      if (!WriteFile(to.handle(), own.get() + done, got - done, &wrote, &out_at) || wrote == 0) {
        result.stop = CopyResult::Stop::write_failed;
        result.error = static_cast<int>(wrote == 0 && GetLastError() == 0 ? ERROR_DISK_FULL : GetLastError());
        return result;
      }
      done += wrote;
    }
    result.copied += got;
    if (progress) progress(result.copied);
  }
  return result;
}

// Windows writes back on its own schedule; FlushFileBuffers would wait for it.
void start_writeback(File&) {}

}  // namespace platform
