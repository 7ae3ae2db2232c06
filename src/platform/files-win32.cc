#include <windows.h>

#include "platform/error.h"
#include "platform/files.h"

namespace platform {
namespace {

// ERROR_DIRECTORY_NOT_SUPPORTED, which older headers and Wine do not name.
constexpr DWORD kIsADirectory = 336;

// The system's text for an error, in the language of the system.
std::string system_text(DWORD code) {
  char* text = nullptr;
  DWORD size =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = size                    ? std::string(text, size)
                        : code == kIsADirectory ? "An operation is not supported on a directory"
                                                : "error " + std::to_string(code);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return message;
}

bool identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileInformationByHandle(handle, &info) != 0;
}

bool same_identity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// CreateFileW refuses a folder with "access denied"; the true reason is this.
bool is_directory(const Name& name) {
  DWORD attributes = GetFileAttributesW(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::string describe_error(int code) { return system_text(static_cast<DWORD>(code)); }

bool File::fail() {
  error_ = static_cast<int>(GetLastError());
  return false;
}

File File::open_for_reading(const Name& name) {
  if (is_directory(name)) return File(nullptr, false, kIsADirectory);
  HANDLE handle =
      CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return File(nullptr, false, static_cast<int>(GetLastError()));
  return File(handle, true, 0);
}

File File::open_for_writing(const Name& name) {
  if (is_directory(name)) return File(nullptr, false, kIsADirectory);
  HANDLE handle =
      CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return File(nullptr, false, static_cast<int>(GetLastError()));
  return File(handle, true, 0);
}

File File::create_temporary_beside(const Name& target, Name& temp_name) {
  // "<name>.cleave-partial-XXXXXX", created only where nothing stands.
  static unsigned counter = 0;
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
    unsigned mix = GetCurrentProcessId() * 2654435761u ^ GetTickCount() * 40503u ^ ++counter * 2246822519u;
    Name candidate = target + L".cleave-partial-";
    for (int i = 0; i < 6; ++i, mix /= 36) candidate += L"0123456789abcdefghijklmnopqrstuvwxyz"[mix % 36];
    HANDLE handle = CreateFileW(candidate.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      temp_name = candidate;
      return File(handle, true, 0);
    }
    error = GetLastError();
  }
  return File(nullptr, false, static_cast<int>(error));
}

bool File::same_file_as(const File& other) const {
  BY_HANDLE_FILE_INFORMATION mine, theirs;
  return identity(handle_, mine) && identity(other.handle_, theirs) && same_identity(mine, theirs);
}

bool File::same_file_as(const Name& name) const {
  HANDLE other = CreateFileW(name.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION mine, theirs;
  bool same = identity(handle_, mine) && identity(other, theirs) && same_identity(mine, theirs);
  CloseHandle(other);
  return same;
}

bool File::regular_size(std::uint64_t& size) const {
  LARGE_INTEGER length;
  if (GetFileType(handle_) != FILE_TYPE_DISK || !GetFileSizeEx(handle_, &length)) return false;
  size = static_cast<std::uint64_t>(length.QuadPart);
  return true;
}

bool File::truncate() {
  std::uint64_t size = 0;
  if (regular_size(size) && size == 0) return true;
  LARGE_INTEGER start{};
  return (SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN) && SetEndOfFile(handle_)) || fail();
}

// The new file's security comes from its folder, as for a plain create.
bool File::take_permissions_of(const Name&) { return true; }

bool File::sync() { return FlushFileBuffers(handle_) || fail(); }

bool File::close() {
  if (!open_) return true;
  open_ = false;
  return CloseHandle(handle_) || fail();
}

FileStatus status_of(const Name& name) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return {FileStatus::Kind::missing, 0, static_cast<int>(ERROR_FILE_NOT_FOUND)};
    return {FileStatus::Kind::unreachable, 0, static_cast<int>(error)};
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return {FileStatus::Kind::directory, 0, static_cast<int>(kIsADirectory)};
  std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return {FileStatus::Kind::regular, size, 0};
}

int remove_name(const Name& name) { return DeleteFileW(name.c_str()) ? 0 : static_cast<int>(GetLastError()); }

int replace_name(const Name& from, const Name& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : static_cast<int>(GetLastError());
}

int list_directory(const Name& directory, const std::function<void(const Name&)>& each) {
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((directory + L"*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? 0 : static_cast<int>(error);
  }
  do {
    each(Name(entry.cFileName));
  } while (FindNextFileW(search, &entry));
  DWORD error = GetLastError();
  FindClose(search);
  return error == ERROR_NO_MORE_FILES ? 0 : static_cast<int>(error);
}

}  // namespace platform
