// Where a file system's list of data regions meets the stretch of a file
// that one copy moves. Shared, so that the arithmetic is tested everywhere.
#pragma once

#include <cstddef>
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

// What one answer to a question for the first data region in [at, end)
// says (Windows: FSCTL_QUERY_ALLOCATED_RANGES, room for one region): the
// call answered (or said there are more regions than it returned), got
// bytes of one region at region_offset, region_length long. data: the
// region's part inside the window is in span, offsets of the file. none:
// the volume listed no data there. unknown: an answer that cannot be read
// (a refusal, a region cut short, one outside the window), which the copy
// takes for a file without holes, copying every byte: a misread hole comes
// out as its zeros, a misread region never as zeros.
enum class RegionAnswer { data, none, unknown };
RegionAnswer read_region_answer(bool answered, bool more, std::size_t got, std::size_t region_size,
                                std::uint64_t region_offset, std::uint64_t region_length, std::uint64_t at,
                                std::uint64_t end, Span& span);

}  // namespace platform
