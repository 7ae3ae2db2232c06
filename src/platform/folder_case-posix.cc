#include "platform/folder_case.h"

namespace platform {

// POSIX file systems compare bytes; the few that fold case (vfat, a
// case-folding ext4 folder) still take a name as it was written.
FolderCase folder_case(const Name&) { return FolderCase::sensitive; }

}  // namespace platform
