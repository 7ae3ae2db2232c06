// The operating system's reasons for failures.
#pragma once

#include <string>

namespace platform {

// The system's text for an error code (errno on POSIX, GetLastError on
// Windows), "" where the system has none: the messages word that case.
std::string describe_error(int code);

}  // namespace platform
