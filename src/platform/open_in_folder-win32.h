// Opening a name inside a folder that is held open, by the folder's handle
// instead of its path: the name is looked up in that folder wherever it has
// moved, and taken as it is, as CreateFileW's resolution of a path would
// not (dots and spaces that end it dropped, device names, "..").
#pragma once

#include <windows.h>

#include "platform/name.h"

namespace platform {

// What CreateFileW would open or make at entry, a plain name without
// separators, in the folder open as folder: access, share, creation
// (CREATE_NEW, OPEN_EXISTING, ...) and flags (attributes and the
// FILE_FLAG_ values that the layer uses) mean what they mean there. Returns
// the handle, or INVALID_HANDLE_VALUE with the system's reason in error.
HANDLE open_in_folder(HANDLE folder, NameView entry, DWORD access, DWORD share, DWORD creation, DWORD flags,
                      DWORD& error);

// Renames the open file to entry, a plain name, in the folder open as
// folder, replacing the file or link of that name: with POSIX semantics first, which
// replace a file other programs hold open with full sharing, and where the
// system or the volume does not offer them the plain rename. Returns 0 or
// the system's reason. With replace false a name that is taken fails the
// rename (ERROR_ALREADY_EXISTS) and stays as it is.
DWORD rename_in_folder(HANDLE file, HANDLE folder, NameView entry, bool replace = true);

}  // namespace platform
