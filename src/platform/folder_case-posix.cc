#include "platform/folder_case.h"

namespace platform {

// POSIX file systems compare bytes; the few that fold case (vfat, a
// case-folding ext4 folder) still take a name as it was written.
bool folder_is_case_sensitive(const Name&) { return true; }

}  // namespace platform
