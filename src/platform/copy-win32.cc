#include <windows.h>

#include <algorithm>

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

}  // namespace platform
