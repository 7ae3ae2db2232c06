#include <windows.h>

#include <vector>

#include "platform/origin_mark.h"
#include "platform/paths-win32.h"

namespace platform {
namespace {

constexpr NameView kStream = L":Zone.Identifier";

bool set_delete_disposition(HANDLE handle, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

bool has_named_streams(HANDLE handle) {
  DWORD flags = 0;
  return GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
         (flags & FILE_NAMED_STREAMS);
}

}  // namespace

void OriginMarks::add(const Name& file) {
  // A browser writes a few lines; anything past this is no such mark.
  constexpr DWORD kMostBytes = 64 * 1024;
  if (is_reserved_device_name(file)) return;
  HANDLE in = CreateFileW((long_form(file) + Name(kStream)).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return;  // no mark, or a volume (or Wine) without streams
  std::string mark(kMostBytes, '\0');
  DWORD have = 0;
  for (DWORD got = 1; got != 0 && have < kMostBytes; have += got)
    if (!ReadFile(in, mark.data() + have, kMostBytes - have, &got, nullptr)) got = 0;
  CloseHandle(in);
  mark.resize(have);
  strictest_.consider(std::move(mark));
}

void OriginMarks::carry_to(File& to) const {
  // Wine reports no streams and would make "name:Zone.Identifier" a file of its own.
  if (strictest_.empty() || !has_named_streams(to.handle())) return;
  // The stream is opened through the file's own path, which a file whose
  // deletion is pending refuses: that is lifted for the moment it takes.
  std::vector<wchar_t> path(32768);
  DWORD length = GetFinalPathNameByHandleW(to.handle(), path.data(), static_cast<DWORD>(path.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= path.size()) return;
  FILE_STANDARD_INFO standard{};
  bool pending = GetFileInformationByHandleEx(to.handle(), FileStandardInfo, &standard, sizeof standard) &&
                 standard.DeletePending && set_delete_disposition(to.handle(), false);
  HANDLE out = CreateFileW((Name(path.data(), length) + Name(kStream)).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, 0, nullptr);
  if (out != INVALID_HANDLE_VALUE) {
    const std::string& mark = strictest_.text();
    DWORD wrote = 0;
    WriteFile(out, mark.data(), static_cast<DWORD>(mark.size()), &wrote, nullptr);
    CloseHandle(out);
  }
  if (pending) set_delete_disposition(to.handle(), true);
}

}  // namespace platform
