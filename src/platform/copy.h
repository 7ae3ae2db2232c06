// Moves bytes from one open file to another, in the kernel where it can.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/files.h"

namespace platform {

struct CopyResult {
  enum class Stop { limit, end_of_source, read_failed, write_failed, interrupted };
  Stop stop = Stop::limit;
  std::uint64_t copied = 0;
  int error = 0;
};

// Called after each block with the bytes copied so far by this call.
using CopyProgress = std::function<void(std::uint64_t copied)>;

// Copies from the current position of from to that of to, until limit bytes
// are copied or from ends. Memory use is one fixed buffer whatever the size.
CopyResult copy_bytes(File& from, File& to, std::uint64_t limit, const CopyProgress& progress = {});

}  // namespace platform
