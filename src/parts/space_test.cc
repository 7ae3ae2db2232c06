#include "parts/space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace parts {
namespace {

constexpr std::uint64_t kBlock = 4096;

std::uint64_t in_blocks(std::uint64_t bytes) { return (bytes + kBlock - 1) / kBlock * kBlock; }

// A re-split's peak, part by part: the new parts written in order, each old
// part at an index from 1 to the new last one given back as its new part is
// made. The reckoning, which keeps sums of runs of indexes, must never say
// less, and say more by at most one run's worth.
TEST(SplitSpace, PeakOfAResplitIsNeverBelowWhatThePartsTakeInOrder) {
  const struct {
    const char* what;
    std::uint64_t size, part_size;
    std::function<std::uint64_t(PartIndex)> old_part;  // the old part's bytes at each index, 0 for none
    PartIndex old_last;
  } cases[] = {
      {"into smaller parts", 40'000'000, 1'440'000, [](PartIndex) { return 4 * 1'048'576; }, 9},
      {"into larger parts", 40'000'000, 4'194'304, [](PartIndex) { return 1'440'000; }, 27},
      {"over a set with gaps", 40'000'000, 1'440'000, [](PartIndex i) { return i % 3 == 0 ? 2'000'000 : 0; }, 27},
      {"into 100,000 parts, more than the runs kept", 409'600'000, 4096,
       [](PartIndex i) { return i % 7 == 0 ? 40960 : 0; }, 99'999},
      {"into 100,000 parts over a larger set", 409'600'000, 4096, [](PartIndex) { return 8192; }, 49'999},
  };
  platform::FreeSpace space;
  space.block = kBlock;
  space.given_back_at_once = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SplitSpace reckoned(space, c.size, c.size, c.part_size);
    const PartIndex last = c.size / c.part_size;
    std::int64_t held = 0, peak = 0;
    std::uint64_t largest_run = 0;
    for (PartIndex index = 0; index <= last; ++index) {
      const std::uint64_t old_bytes = index >= 1 && index <= c.old_last ? c.old_part(index) : 0;
      if (old_bytes) reckoned.old_part(index, in_blocks(old_bytes));
      held += static_cast<std::int64_t>(in_blocks(index < last ? c.part_size : c.size - last * c.part_size));
      held -= static_cast<std::int64_t>(in_blocks(old_bytes));
      peak = std::max(peak, held);
      largest_run = std::max(largest_run, in_blocks(old_bytes));
    }
    const std::uint64_t width = (last + 1 + 4095) / 4096;
    const std::uint64_t needed = reckoned.needed();
    EXPECT_GE(needed, static_cast<std::uint64_t>(peak));
    EXPECT_LE(needed, static_cast<std::uint64_t>(peak) + width * (in_blocks(c.part_size) + largest_run));
  }
}

}  // namespace
}  // namespace parts
