// The process entry, shared by the POSIX and the Windows start-up.
#pragma once

#include "platform/name.h"

namespace front {

// Chooses split or join by the first argument, runs it, reports, then idles.
// Returns only for the usage line (0) and an allocation failure (1); any
// other exception that escapes the work is reported as a failure.
int guarded_run(int argc, platform::NameChar** argv);

}  // namespace front
