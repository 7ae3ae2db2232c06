// The operating system's reasons for failures.
#pragma once

#include <string>

namespace platform {

// The system's text for an error code (errno on POSIX, GetLastError on Windows).
std::string describe_error(int code);

// The code for "is a directory", used when a directory stands where a file must.
int is_a_directory_error();

}  // namespace platform
