#include "platform/open_in_folder-win32.h"

#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/decisions-win32.h"

namespace platform {
namespace {

// NtCreateFile's dispositions for CreateFileW's creation values.
ULONG disposition_of(DWORD creation) {
  switch (creation) {
    case CREATE_NEW:
      return 2;  // FILE_CREATE
    case CREATE_ALWAYS:
      return 5;  // FILE_OVERWRITE_IF
    case OPEN_ALWAYS:
      return 3;  // FILE_OPEN_IF
    case TRUNCATE_EXISTING:
      return 4;  // FILE_OVERWRITE
    default:
      return 1;  // FILE_OPEN
  }
}

}  // namespace

HANDLE open_in_folder(HANDLE folder, NameView entry, DWORD access, DWORD share, DWORD creation, DWORD flags,
                      DWORD& error) {
  // A plain name of this folder, or nothing: no separators, no "." or "..".
  if (entry.empty() || entry == L"." || entry == L".." || entry.find_first_of(L"\\/:") != NameView::npos ||
      entry.size() * sizeof(wchar_t) > 0xFFFE) {
    error = ERROR_INVALID_NAME;
    return INVALID_HANDLE_VALUE;
  }
  UNICODE_STRING name;
  name.Buffer = const_cast<wchar_t*>(entry.data());
  name.Length = static_cast<USHORT>(entry.size() * sizeof(wchar_t));
  name.MaximumLength = name.Length;
  OBJECT_ATTRIBUTES attributes;
  // Case-blind as CreateFileW looks names up; a case-sensitive folder
  // still tells case apart.
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, folder, nullptr);
  // As CreateFileW does: synchronous handles, which may read attributes;
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder open, else only a file does.
  ULONG options = 0x20;  // FILE_SYNCHRONOUS_IO_NONALERT
  options |=
      (flags & FILE_FLAG_BACKUP_SEMANTICS) ? 0x4000 : 0x40;  // FILE_OPEN_FOR_BACKUP_INTENT, FILE_NON_DIRECTORY_FILE
  if (flags & FILE_FLAG_OPEN_REPARSE_POINT) options |= 0x200000;  // FILE_OPEN_REPARSE_POINT
  if (flags & FILE_FLAG_SEQUENTIAL_SCAN) options |= 0x4;          // FILE_SEQUENTIAL_ONLY
  if (flags & FILE_FLAG_DELETE_ON_CLOSE) {
    options |= 0x1000;  // FILE_DELETE_ON_CLOSE
    access |= DELETE;
  }
  IO_STATUS_BLOCK status{};
  HANDLE handle = INVALID_HANDLE_VALUE;
  NTSTATUS result = NtCreateFile(&handle, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &status, nullptr,
                                 flags & 0xFFFF, share, disposition_of(creation), options, nullptr, 0);
  if (result < 0) {
    // The two reasons CreateFileW gives otherwise than the system's table.
    constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035),
                       kIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
    error = result == kNameCollision  ? ERROR_FILE_EXISTS
            : result == kIsADirectory ? ERROR_ACCESS_DENIED
                                      : RtlNtStatusToDosError(result);
    return INVALID_HANDLE_VALUE;
  }
  error = 0;
  return handle;
}

DWORD rename_in_folder(HANDLE file, HANDLE folder, NameView entry, bool replace) {
  if (entry.empty() || entry.find_first_of(L"\\/:") != NameView::npos) return ERROR_INVALID_NAME;
  // FILE_RENAME_INFORMATION: the flags (or ReplaceIfExists) first, then the
  // folder the name is relative to, the name's length in bytes and the name.
  // Through NtSetInformationFile, as SetFileInformationByHandle resolves
  // the name against the current folder instead (Wine does).
  struct Head {
    ULONG flags;
    HANDLE root;
    ULONG length;
  };
  const std::size_t offset = offsetof(FILE_RENAME_INFO, FileName);
  static_assert(offsetof(FILE_RENAME_INFO, RootDirectory) == offsetof(Head, root));
  // Never less than the structure itself, which the system checks first.
  std::size_t bytes = std::max(sizeof(FILE_RENAME_INFO), offset + entry.size() * sizeof(wchar_t));
  std::vector<std::uint64_t> storage(bytes / sizeof(std::uint64_t) + 1, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  info->RootDirectory = folder;
  info->FileNameLength = static_cast<DWORD>(entry.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, entry.data(), entry.size() * sizeof(wchar_t));
  // To replace: FileRenameInformationEx (65) with replace and POSIX
  // semantics, else FileRenameInformation (10) with ReplaceIfExists. A
  // rename that replaces nothing needs no POSIX semantics: the plain one,
  // which refuses a taken name.
  IO_STATUS_BLOCK status{};
  NTSTATUS result = 0;
  if (replace) {
    const ULONG flags = kRenameReplaceIfExists | kRenamePosixSemantics;
    std::memcpy(storage.data(), &flags, sizeof flags);
    result =
        NtSetInformationFile(file, &status, info, static_cast<ULONG>(bytes), static_cast<FILE_INFORMATION_CLASS>(65));
    if (result >= 0) return 0;
    DWORD error = RtlNtStatusToDosError(result);
    if (!rename_ex_not_offered(error)) return error;
  }
  const ULONG plain = 0;
  std::memcpy(storage.data(), &plain, sizeof plain);
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  result =
      NtSetInformationFile(file, &status, info, static_cast<ULONG>(bytes), static_cast<FILE_INFORMATION_CLASS>(10));
  return result >= 0 ? 0 : RtlNtStatusToDosError(result);
}

}  // namespace platform
