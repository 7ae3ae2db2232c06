// Whether a folder tells names apart by case, and names compared as it does.
#pragma once

#include "platform/name.h"

namespace platform {

// True when the folder directory ("" the current one) keeps names that
// differ only in case apart: always on POSIX; on Windows where the folder
// says so (WSL's folders, fsutil file setCaseSensitiveInfo), which Windows
// 10 1803 and later can tell. Elsewhere Windows' default, case-blind.
bool folder_is_case_sensitive(const Name& directory);

// True when a and b are one name in a folder of that kind: unit for unit in
// a case-sensitive one, else as names_equal() compares.
bool names_match(NameView a, NameView b, bool case_sensitive);

}  // namespace platform
