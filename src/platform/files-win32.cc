#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

#include "platform/decisions-win32.h"
#include "platform/files.h"
#include "platform/origin_mark.h"
#include "platform/paths-win32.h"
#include "platform/pending_publish.h"

namespace platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows counts 100 ns ticks from 1601, this tool nanoseconds from 1970.
constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000;

// The temporary names of this tool: plain to see for what they are, and
// their extension is never that of a part.
constexpr NameView kPartialTag = L".cleave-partial-";
constexpr NameView kProbeTag = L".cleave-probe-";

bool is_missing_error(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// CreateFileW on name in its long form; a reserved device name is refused
// before the system turns it into the device.
HANDLE open_name(const Name& name, DWORD access, DWORD share, DWORD creation, DWORD flags, DWORD& error) {
  if (is_reserved_device_name(name)) {
    error = kReservedDeviceName;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = CreateFileW(long_form(name).c_str(), access, share, nullptr, creation, flags, nullptr);
  error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  return handle;
}

// What a name itself is, a link not followed.
struct Entry {
  DWORD error = 0;
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
  std::uint64_t size = 0;
};

Entry look_at(const Name& name) {
  Entry entry;
  // No read or write access: a file that another program holds open
  // without sharing can still be looked at.
  HANDLE handle = open_name(name, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, entry.error);
  if (handle == INVALID_HANDLE_VALUE) return entry;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_STANDARD_INFO standard{};
  if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    entry.attributes = tag.FileAttributes;
    entry.reparse_tag = tag.ReparseTag;
  } else {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info))
      entry.attributes = info.dwFileAttributes;
    else
      entry.error = GetLastError();
  }
  if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard))
    entry.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  CloseHandle(handle);
  return entry;
}

// A symbolic link or a junction; other reparse points (cloud files,
// deduplicated files) are files like any other.
bool is_link(const Entry& entry) {
  return (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(entry.reparse_tag);
}

bool is_folder(const Entry& entry) { return (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_link(entry); }

bool set_delete_disposition(HANDLE handle, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Removes what stands at path (a link itself, never what it points to);
// a folder is not removed. Returns 0 or the reason.
DWORD remove_entry(const Name& path) {
  HANDLE handle = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return error;
    // Gone already, or a link that leads nowhere, which Wine cannot open.
    if (DeleteFileW(path.c_str())) return 0;
    error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? 0 : error;
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  Entry entry;
  if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    entry.attributes = tag.FileAttributes;
    entry.reparse_tag = tag.ReparseTag;
  }
  DWORD error = is_folder(entry) ? kIsADirectory : set_delete_disposition(handle, true) ? 0 : GetLastError();
  CloseHandle(handle);
  return error;
}

// Renames the open file to path, replacing a file or link that stands there.
// With POSIX semantics where the system and the volume offer them, so that a
// file another program holds open with full sharing is replaced too (its
// handles keep the old content); the plain rename elsewhere, which such a
// holder makes fail, and which the check for holders before any work covers.
DWORD rename_by_handle(HANDLE handle, const Name& path) {
  // FILE_RENAME_INFO ends in the name; the system reads it up to a NUL.
  std::size_t bytes = sizeof(FILE_RENAME_INFO) + (path.size() + 1) * sizeof(wchar_t);
  std::vector<std::uint64_t> storage(bytes / sizeof(std::uint64_t) + 1, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(path.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
  // The flags share the first field with ReplaceIfExists, which older
  // headers declare alone: a DWORD there fits either layout.
  const DWORD flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  std::memcpy(storage.data(), &flags, sizeof flags);
  if (SetFileInformationByHandle(handle, kFileRenameInfoEx, info, static_cast<DWORD>(bytes))) return 0;
  if (DWORD error = GetLastError(); !rename_ex_not_offered(error)) return error;
  storage[0] = 0;
  info->ReplaceIfExists = TRUE;
  return SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(bytes)) ? 0 : GetLastError();
}

// Gives the open file what ReplaceFileW would carry over from the file it
// replaces: its attributes, its creation time and its access control list.
// The owner stays the one who runs the join, as setting another needs a
// privilege. Done by handle, as ReplaceFileW refuses a file this process
// holds open (Wine does, with a sharing violation).
void take_identity_of(HANDLE file, HANDLE replaced) {
  FILE_BASIC_INFO theirs{}, mine{};
  if (GetFileInformationByHandleEx(replaced, FileBasicInfo, &theirs, sizeof theirs) &&
      GetFileInformationByHandleEx(file, FileBasicInfo, &mine, sizeof mine)) {
    constexpr DWORD kKept =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    mine.CreationTime = theirs.CreationTime;
    mine.FileAttributes = (theirs.FileAttributes & kKept) ? theirs.FileAttributes & kKept : FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(file, FileBasicInfo, &mine, sizeof mine);
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  if (GetSecurityInfo(replaced, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  // A list set on the file itself stays its own; one inherited keeps inheriting.
  SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  SetSecurityInfo(file, SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
  LocalFree(descriptor);
}

// Gives the open file the name target, replacing in one step what stands
// there: a plain file hands over its attributes, creation time and access
// list first, as ReplaceFileW would; a link is replaced itself.
DWORD put_in_place(HANDLE file, const Name& target) {
  Name path = long_form(target);
  HANDLE replaced = CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  bool folder = false;
  if (replaced != INVALID_HANDLE_VALUE) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(replaced, FileAttributeTagInfo, &tag, sizeof tag)) {
      folder = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
      if (!(tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        take_identity_of(file, replaced);
    }
    CloseHandle(replaced);
  }
  if (folder) return kIsADirectory;
  return rename_by_handle(file, path);
}

bool identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileInformationByHandle(handle, &info) != 0;
}

bool same_identity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// CreateFileW refuses a folder with "access denied"; the true reason is this.
bool is_directory(const Name& name) {
  Entry entry = look_at(name);
  return entry.error == 0 && (entry.attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

bool File::fail() {
  error_ = static_cast<int>(GetLastError());
  return false;
}

// Windows has no FIFOs in folders: a part opens like any other file.
File File::open_for_reading(const Name& name, bool) {
  DWORD error = 0;
  HANDLE handle = open_name(name, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, error);
  if (handle == INVALID_HANDLE_VALUE)
    return File(nullptr, false,
                static_cast<int>(error == ERROR_ACCESS_DENIED && is_directory(name) ? kIsADirectory : error));
  return File(handle, true, 0);
}

File File::open_for_writing(const Name& name) {
  DWORD error = 0;
  HANDLE handle = open_name(name, GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, error);
  if (handle == INVALID_HANDLE_VALUE)
    return File(nullptr, false,
                static_cast<int>(error == ERROR_ACCESS_DENIED && is_directory(name) ? kIsADirectory : error));
  return File(handle, true, 0);
}

File File::create_temporary_beside(const Name& target, Name& temp_name) {
  if (is_reserved_device_name(target)) return File(nullptr, false, static_cast<int>(kReservedDeviceName));
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
    Name candidate = unique_name_beside(target, kPartialTag);
    HANDLE handle = CreateFileW(long_form(candidate).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      temp_name = candidate;
      return File(handle, true, 0);
    }
    error = GetLastError();
  }
  return File(nullptr, false, static_cast<int>(error));
}

File File::create_new(const Name& name, unsigned) {
  if (is_reserved_device_name(name)) return File(nullptr, false, static_cast<int>(kReservedDeviceName));
  Name path = long_form(name);
  DWORD error = 0;
  // Each round removes what stood there; a few rounds outlast a program
  // that keeps putting something back, and then its reason is given.
  for (int attempt = 0; attempt < 10; ++attempt) {
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return File(handle, true, 0);
    error = GetLastError();
    if (error == ERROR_ACCESS_DENIED && is_directory(name))
      return File(nullptr, false, static_cast<int>(kIsADirectory));
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    if (DWORD removed = remove_entry(path)) {
      error = removed;
      break;
    }
  }
  return File(nullptr, false, static_cast<int>(error));
}

// What the file at target keeps on disk that a new file to replace it must
// have before its first byte: encryption, else its plaintext reaches the disk.
CarriedStorage storage_of(const Name& target) {
  Entry entry = look_at(target);
  return storage_to_carry(entry.error != 0 ? INVALID_FILE_ATTRIBUTES : entry.attributes);
}

File File::create_pending_beside(const Name& target, unsigned) {
  if (is_reserved_device_name(target)) return File(nullptr, false, static_cast<int>(kReservedDeviceName));
  const CarriedStorage storage = storage_of(target);
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
    Name candidate = unique_name_beside(target, kPartialTag);
    // Nothing else can open a file whose deletion is pending, so sharing
    // it in full costs nothing.
    HANDLE handle = CreateFileW(long_form(candidate).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                                kShareAll, nullptr, CREATE_NEW, storage.create_attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      continue;
    }
    // Compression turned on while the file is empty covers every byte
    // written; where the volume has none the file is simply uncompressed.
    if (storage.compress) {
      USHORT format = COMPRESSION_FORMAT_DEFAULT;
      DWORD bytes = 0;
      DeviceIoControl(handle, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &bytes, nullptr);
    }
    // Deleted when the last handle goes, however the process ends, even by
    // TerminateProcess; publish_as() clears that. Where the volume refuses,
    // discard() removes it by name.
    File file(handle, true, 0);
    file.deletion_set_ = set_delete_disposition(handle, true);
    file.pending_ = true;
    file.pending_name_ = candidate;
    return file;
  }
  return File(nullptr, false, static_cast<int>(error));
}

bool File::same_file_as(const Name& name) const {
  DWORD error = 0;
  HANDLE other = open_name(name, 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, error);
  if (other == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION mine, theirs;
  bool same = identity(handle_, mine) && identity(other, theirs) && same_identity(mine, theirs);
  CloseHandle(other);
  return same;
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
  std::uint64_t size = 0;
  if (regular_size(size) && size == 0) return true;
  LARGE_INTEGER start{};
  return (SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN) && SetEndOfFile(handle_)) || fail();
}

bool File::info(FileInfo& into) const {
  into = FileInfo{};
  SetLastError(NO_ERROR);
  DWORD type = GetFileType(handle_);
  if (type != FILE_TYPE_DISK) {
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return const_cast<File*>(this)->fail();
    return true;  // a pipe, the console, a device
  }
  FILE_STANDARD_INFO standard{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle_, FileStandardInfo, &standard, sizeof standard) ||
      !GetFileInformationByHandleEx(handle_, FileBasicInfo, &basic, sizeof basic))
    return const_cast<File*>(this)->fail();
  into.regular = !standard.Directory;
  into.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  into.allocated = static_cast<std::uint64_t>(standard.AllocationSize.QuadPart);
  into.modified_ns = (basic.LastWriteTime.QuadPart - kTicksFrom1601To1970) * 100;
  into.changed_ns = (basic.ChangeTime.QuadPart - kTicksFrom1601To1970) * 100;
  return true;
}

int File::try_lock() {
  // Windows' locks are mandatory: a locked byte cannot be read through any
  // other handle. The byte locked lies at 2^63 - 2, past the end of any
  // file a volume can hold, so that other programs read the file as before;
  // the lock's end stays below 2^63, which Wine's server takes as well.
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFEu;
  at.OffsetHigh = 0x7FFFFFFFu;
  if (LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return 0;
  return static_cast<int>(GetLastError());
}

bool File::set_length(std::uint64_t length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  return SetFileInformationByHandle(handle_, FileEndOfFileInfo, &end, sizeof end) || fail();
}

int File::publish_as(const Name& target) {
  if (is_reserved_device_name(target)) return static_cast<int>(kReservedDeviceName);
  // A volume that refused the disposition at creation has none to lift.
  // (The handle cannot be asked: Wine reports no pending deletion.)
  if (int error = publish_pending(
          deletion_set_,
          [&](bool on) { return set_delete_disposition(handle_, on) ? 0 : static_cast<int>(GetLastError()); },
          [&] { return static_cast<int>(put_in_place(handle_, target)); }))
    return error;
  pending_ = false;
  deletion_set_ = false;
  pending_name_.clear();
  return close() ? 0 : error_;
}

void File::discard() {
  if (!pending_ || pending_name_.empty()) return;
  pending_ = false;
  bool marked = open_ && set_delete_disposition(handle_, true);
  close();
  if (!marked) DeleteFileW(long_form(pending_name_).c_str());
  pending_name_.clear();
}

// Attributes, creation time and access list come with publish_as().
bool File::take_ownership_of(const FileInfo&) { return true; }

// A new file's access list comes from its folder, as for any new file there.
bool File::narrow_permissions(unsigned) { return true; }

bool File::sync() { return FlushFileBuffers(handle_) || fail(); }

bool File::close() {
  if (!open_) return true;
  open_ = false;
  return CloseHandle(handle_) || fail();
}

FileStatus status_of(const Name& name) {
  // The size through a handle, so that a link gives its target's size.
  DWORD error = 0;
  HANDLE handle = open_name(name, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, error);
  if (handle == INVALID_HANDLE_VALUE) {
    if (is_missing_error(error) && link_status_of(name).kind == FileStatus::Kind::missing)
      return {FileStatus::Kind::missing, 0, static_cast<int>(ERROR_FILE_NOT_FOUND)};
    return {FileStatus::Kind::unreachable, 0, static_cast<int>(error)};
  }
  FileStatus status;
  FILE_STANDARD_INFO standard{};
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    status = {FileStatus::Kind::other, 0, 0};
  } else if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
    status = {FileStatus::Kind::unreachable, 0, static_cast<int>(GetLastError())};
  } else if (standard.Directory) {
    status = {FileStatus::Kind::directory, 0, static_cast<int>(kIsADirectory)};
  } else {
    status = {FileStatus::Kind::regular, static_cast<std::uint64_t>(standard.EndOfFile.QuadPart), 0};
  }
  CloseHandle(handle);
  return status;
}

FileStatus link_status_of(const Name& name) {
  Entry entry = look_at(name);
  if (is_missing_error(entry.error)) return {FileStatus::Kind::missing, 0, static_cast<int>(ERROR_FILE_NOT_FOUND)};
  if (entry.error != 0) return {FileStatus::Kind::unreachable, 0, static_cast<int>(entry.error)};
  if (is_link(entry)) return {FileStatus::Kind::other, 0, 0};
  if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY)
    return {FileStatus::Kind::directory, 0, static_cast<int>(kIsADirectory)};
  return {FileStatus::Kind::regular, entry.size, 0};
}

Obstacle obstacle_to_replacing(const Name& name) {
  Entry entry = look_at(name);
  if (entry.error == ERROR_FILE_NOT_FOUND) return {};
  if (entry.error != 0) return {Obstacle::Kind::unreachable, static_cast<int>(entry.error)};
  if (is_link(entry)) return {};  // the link itself goes, never what it leads to
  if (is_folder(entry)) return {Obstacle::Kind::directory, static_cast<int>(kIsADirectory)};
  if (entry.attributes & FILE_ATTRIBUTE_READONLY) return {Obstacle::Kind::read_only, 0};
  // A program that holds the file open (an editor, a player, a viewer that
  // shares everything) would make the replacement fail after all the work:
  // a plain rename cannot replace a file with open handles, and an open
  // that shares nothing fails while any other handle reads, writes or
  // deletes it, whatever that one shares.
  DWORD error = 0;
  HANDLE handle = open_name(name, DELETE, 0, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, error);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return {};
  }
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
    return {Obstacle::Kind::in_use, static_cast<int>(error)};
  if (error == ERROR_FILE_NOT_FOUND) return {};
  return {Obstacle::Kind::unreachable, static_cast<int>(error)};
}

int check_folder_writable(const Name& name) {
  // Folder permissions on Windows are a security descriptor that only an
  // attempt reads right; the probe is gone when its handle closes.
  if (is_reserved_device_name(name)) return static_cast<int>(kReservedDeviceName);
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
    Name probe = unique_name_beside(name, kProbeTag);
    HANDLE handle = CreateFileW(long_form(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      return 0;
    }
    error = GetLastError();
  }
  return static_cast<int>(error);
}

int check_name_length(const Name& name) {
  // NTFS, FAT32 and exFAT all take at most 255 UTF-16 units in one name,
  // long paths or not.
  constexpr std::size_t kLongestName = 255;
  return file_name_of(name).size() > kLongestName ? static_cast<int>(ERROR_FILENAME_EXCED_RANGE) : 0;
}

void carry_origin_mark(const Name& from, File& to) {
  OriginMarks marks;
  marks.add(from);
  marks.carry_to(to);
}

int is_a_directory_error() { return static_cast<int>(kIsADirectory); }

bool is_busy_error(int error) {
  return error == static_cast<int>(ERROR_LOCK_VIOLATION) || error == static_cast<int>(ERROR_SHARING_VIOLATION);
}

int remove_name(const Name& name) {
  if (is_reserved_device_name(name)) return static_cast<int>(kReservedDeviceName);
  return DeleteFileW(long_form(name).c_str()) ? 0 : static_cast<int>(GetLastError());
}

int list_directory(const Name& directory, const std::function<void(const Name&)>& each) {
  Name pattern = long_form(directory);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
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
