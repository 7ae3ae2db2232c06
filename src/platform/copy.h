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
// For sources that have no positions (pipes, terminals, devices).
CopyResult copy_bytes(File& from, File& to, std::uint64_t limit, const CopyProgress& progress = {});

// Copies up to limit bytes of from, starting at from_offset, into to at
// to_offset, leaving both files' positions alone, so that several copies
// may run at once on one source. Ends early only when from ends. Safe to
// call from several threads at once.
CopyResult copy_range(File& from, std::uint64_t from_offset, File& to, std::uint64_t to_offset, std::uint64_t limit,
                      const CopyProgress& progress = {});

}  // namespace platform
