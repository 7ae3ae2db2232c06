// Conveniences that only the tests use, linked into the test programs and
// never into cleave: opening a file for writing by path, a temporary file
// by name, a file's size or emptying it through a handle.
#include <windows.h>

#include "platform/files.h"
#include "platform/paths-win32.h"

namespace platform {

File File::open_for_writing(const Name& name) {
  if (is_reserved_device_name(name)) return failed(static_cast<int>(kReservedDeviceName));
  HANDLE handle = CreateFileW(long_form(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    DWORD attributes = GetFileAttributesW(long_form(name).c_str());
    bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    return failed(static_cast<int>(error == ERROR_ACCESS_DENIED && folder ? kIsADirectory : error));
  }
  return File(handle, true, 0);
}

File File::create_temporary_beside(const Name& target, Name& temp_name) {
  if (is_reserved_device_name(target)) return failed(static_cast<int>(kReservedDeviceName));
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
    Name candidate = unique_name_beside(target, L".cleave-partial-");
    HANDLE handle = CreateFileW(long_form(candidate).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      temp_name = candidate;
      return File(handle, true, 0);
    }
    error = GetLastError();
  }
  return failed(static_cast<int>(error));
}

bool File::regular_size(std::uint64_t& size) const {
  FILE_STANDARD_INFO standard{};
  if (GetFileType(handle_) != FILE_TYPE_DISK ||
      !GetFileInformationByHandleEx(handle_, FileStandardInfo, &standard, sizeof standard) || standard.Directory)
    return false;
  size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  return true;
}

bool File::truncate() {
  LARGE_INTEGER start{};
  return (SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN) && SetEndOfFile(handle_)) || fail();
}

int is_a_directory_error() { return directory_error(); }

}  // namespace platform
