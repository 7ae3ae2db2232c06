// What the Windows layer decides from what the system answers, kept apart
// from the calls so that the tests can feed each decision every answer,
// also those that only a Windows release or volume Wine does not have gives.
#pragma once

#include <windows.h>

#include "platform/files.h"

namespace platform {

// Information classes that the headers name only for new enough Windows
// targets; the numbers are fixed.
inline constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
inline constexpr auto kFileCaseSensitiveInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(23);

// FILE_RENAME_FLAG_REPLACE_IF_EXISTS and FILE_RENAME_FLAG_POSIX_SEMANTICS.
inline constexpr DWORD kRenameReplaceIfExists = 0x1, kRenamePosixSemantics = 0x2;

// True when a rename through FileRenameInfoEx failed only because it is not
// offered (Windows before 10, early releases of 10, FAT and exFAT, many
// shares, Wine), so that the plain rename is the one to try; a real refusal
// (access denied, a sharing violation) is the answer as it is.
bool rename_ex_not_offered(DWORD error);

// How a folder compares names, from its answer to FileCaseSensitiveInfo
// (answered, and the flags it gave). A folder that cannot answer (Windows
// before 10 1803, FAT, shares, Wine) is unknown: a Samba share of a Linux
// folder, or Wine's own folders, keep F and f apart all the same.
FolderCase folder_case_answered(bool answered, ULONG flags);

// How a new file must be made to carry what a file it will replace keeps
// on disk: the attributes to create it with (encryption must be there before
// the first byte, or plaintext reaches the disk) and whether to turn on
// compression while it is still empty.
struct CarriedStorage {
  DWORD create_attributes = FILE_ATTRIBUTE_NORMAL;
  bool compress = false;
};
CarriedStorage storage_to_carry(DWORD replaced_attributes);

// True when the console of the process is a window of its own, opened for
// it (a double-click in Explorer), given GetConsoleProcessList's count: the
// window closes with the process, so the usage line needs a wait to be read.
bool console_is_own_window(DWORD attached_processes);

}  // namespace platform
