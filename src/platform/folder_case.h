// Whether a folder tells names apart by case, and names compared as it does.
#pragma once

#include "platform/name.h"

namespace platform {

// How a folder compares names: keeping names that differ only in case
// apart, as one, or not known (the folder gives no answer).
enum class FolderCase { sensitive, blind, unknown };

// How the folder directory ("" the current one) compares names: always
// sensitive on POSIX; on Windows as the folder answers (WSL's folders,
// fsutil file setCaseSensitiveInfo), which Windows 10 1803 and later can
// tell on NTFS. Elsewhere (older Windows, FAT, shares, Wine) unknown.
FolderCase folder_case(const Name& directory);

// True when a and b are one name in a folder of that kind: unit for unit in
// a case-sensitive one, else as names_equal() compares.
bool names_match(NameView a, NameView b, bool case_sensitive);

}  // namespace platform
