// The conveniences that only the tests use and that differ per platform,
// linked into the test programs and never into cleave: opening a file for
// writing by path, and a file's size through its handle.
#include <windows.h>

#include "platform/files_for_tests.h"
#include "platform/paths-win32.h"

namespace platform {

File open_file_for_writing(const Name& name) {
  if (is_reserved_device_name(name)) return failed_file(static_cast<int>(kReservedDeviceName));
  HANDLE handle = CreateFileW(long_form(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    DWORD attributes = GetFileAttributesW(long_form(name).c_str());
    bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    return failed_file(static_cast<int>(error == ERROR_ACCESS_DENIED && folder ? kIsADirectory : error));
  }
  return FilesForTests::made(handle, true, 0);
}

bool regular_size(const File& file, std::uint64_t& size) {
  FILE_STANDARD_INFO standard{};
  if (GetFileType(file.handle()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandleEx(file.handle(), FileStandardInfo, &standard, sizeof standard) || standard.Directory)
    return false;
  size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  return true;
}


}  // namespace platform
