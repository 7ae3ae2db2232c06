// Names as the Win32 file calls take them: full paths with the \\?\ prefix,
// so that neither MAX_PATH nor the device names reserved in every folder
// change what a name means. Used only by the Windows platform files.
#pragma once

#include <windows.h>

#include <cstddef>

#include "platform/name.h"

namespace platform {

// ERROR_DIRECTORY_NOT_SUPPORTED, which older headers and Wine do not name.
constexpr DWORD kIsADirectory = 336;

// True when the last component of name is a device name reserved by
// Windows in every folder (refused with kReservedDeviceName): NUL, CON,
// PRN, AUX, COM0-9, LPT0-9 and CONIN$, CONOUT$, also with an extension or
// trailing spaces ("aux.txt", "nul ").
bool is_reserved_device_name(NameView name);

// name as a full path with the \\?\ (or \\?\UNC\ for a share) prefix, which
// lifts MAX_PATH; "" is the current folder. A name that has a prefix
// already, or cannot be resolved, is returned as it is.
Name long_form(const Name& name);

}  // namespace platform
