// Names compared as a folder compares them (Directory::folder_case()
// tells how a folder does).
#pragma once

#include "platform/name.h"

namespace platform {

// True when a and b are one name in a folder of that kind: unit for unit in
// a case-sensitive one, else as names_equal_ignoring_case() compares.
bool names_match(NameView a, NameView b, bool case_sensitive);

}  // namespace platform
