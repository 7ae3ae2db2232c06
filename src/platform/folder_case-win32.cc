/*
 * Asks Windows for a folder's case flag through a short-lived handle and lets
 * folder_case_answered() judge the reply, failed queries included.
 */
#include <windows.h>

#include "platform/decisions-win32.h"
#include "platform/folder_case.h"
#include "platform/paths-win32.h"

namespace platform {

FolderCase folder_case(const Name& directory) {
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS; without it this would fail.
  HANDLE folder = CreateFileW(long_form(directory).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return folder_case_answered(false, 0);
  FILE_CASE_SENSITIVE_INFO info{};
  bool answered = GetFileInformationByHandleEx(folder, kFileCaseSensitiveInfo, &info, sizeof info) != 0;
  CloseHandle(folder);
  return folder_case_answered(answered, info.Flags);
}

}  // namespace platform
