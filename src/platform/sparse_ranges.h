// Where a file system's list of data regions meets the stretch of a file
// that one copy moves. Shared, so that the arithmetic is tested everywhere.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// A stretch of a copy's window, as offsets from the window's start; end is
// one past the last byte.
struct Span {
  std::uint64_t start = 0, end = 0;
  bool operator==(const Span&) const = default;
};

// The bytes of the region [region_offset, region_offset + region_length) of
// a file that lie inside the window [window_offset, window_offset +
// window_length), relative to window_offset; nothing when the two do not
// meet. A region may begin before the window or end past it: Windows lists
// every region that meets the query, in whole clusters.
std::optional<Span> clamp_to_window(std::uint64_t region_offset, std::uint64_t region_length,
                                    std::uint64_t window_offset, std::uint64_t window_length);

}  // namespace platform
