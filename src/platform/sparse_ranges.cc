#include "platform/sparse_ranges.h"

#include <algorithm>
#include <limits>

namespace platform {
namespace {

// a + b, held at the largest offset instead of wrapping around.
std::uint64_t end_of(std::uint64_t offset, std::uint64_t length) {
  // Compares by subtraction, because offset + length could itself wrap.
  return length > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max()
                                                                     : offset + length;
}

}  // namespace

std::optional<Span> clamp_to_window(std::uint64_t region_offset, std::uint64_t region_length,
                                    std::uint64_t window_offset, std::uint64_t window_length) {
  const std::uint64_t start = std::max(region_offset, window_offset);
  const std::uint64_t end = std::min(end_of(region_offset, region_length), end_of(window_offset, window_length));
  // Ranges that only touch, and empty ones, stop here; past it, neither subtraction can go below
  // zero.
  if (end <= start) return std::nullopt;
  return Span{start - window_offset, end - window_offset};
}

RegionAnswer read_region_answer(bool answered, bool more, std::size_t got, std::size_t region_size,
                                std::uint64_t region_offset, std::uint64_t region_length, std::uint64_t at,
                                std::uint64_t end, Span& span) {
  if (!answered && !more) return RegionAnswer::unknown;
  // No region returned: none in the window, unless the volume said there
  // are more, which leaves nothing to read.
  if (got < region_size) return got == 0 && !more ? RegionAnswer::none : RegionAnswer::unknown;
  std::optional<Span> inside = clamp_to_window(region_offset, region_length, at, end - at);
  if (!inside) return RegionAnswer::unknown;
  span = {at + inside->start, at + inside->end};
  return RegionAnswer::data;
}

}  // namespace platform
