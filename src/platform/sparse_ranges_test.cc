#include "platform/sparse_ranges.h"

#include <gtest/gtest.h>

#include <limits>

namespace platform {
namespace {

TEST(ClampToWindow, RegionsThatStraddleEitherEndOfAPartKeepTheirData) {
  // Parts of 1,440,000 bytes over clusters of 4096: the second part starts
  // 2,304 bytes into cluster 351, so the region that holds its first bytes
  // begins before it.
  constexpr std::uint64_t kPart = 1'440'000, kCluster = 4096;
  // The division drops the remainder: 351 * 4096 = 1,437,696. Two clusters from there end at
  // 1,445,888, which is 5,888 bytes into the part.
  constexpr std::uint64_t kClusterStart = kPart / kCluster * kCluster;
  // Used as a length from kPart + 1, this would wrap to an end of kPart, before the region's
  // start, and the data would be lost.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* what;
    std::uint64_t offset, length;
    std::optional<Span> span;
  } cases[] = {
      {"begins before the part", kClusterStart, 2 * kCluster, Span{0, kClusterStart + 2 * kCluster - kPart}},
      {"ends past the part", kPart + kPart - 10, 4 * kCluster, Span{kPart - 10, kPart}},
      {"covers the whole part and more", 0, 10 * kPart, Span{0, kPart}},
      {"inside the part", kPart + 100, 50, Span{100, 150}},
      {"ends where the part begins", kPart - kCluster, kCluster, std::nullopt},
      {"begins where the part ends", 2 * kPart, kCluster, std::nullopt},
      {"wholly before", 0, kCluster, std::nullopt},
      {"wholly after", 5 * kPart, kCluster, std::nullopt},
      {"empty", kPart + 10, 0, std::nullopt},
      {"runs to the largest offset", kPart + 1, kMax, Span{1, kPart}},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_to_window(c.offset, c.length, kPart, kPart), c.span) << c.what;
}

TEST(ClampToWindow, AWindowAtTheFileStartOrAtTheLargestOffsets) {
  EXPECT_EQ(clamp_to_window(0, 4096, 0, 1000), (Span{0, 1000}));
  EXPECT_EQ(clamp_to_window(500, 4096, 0, 1000), (Span{500, 1000}));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Both ends are held at kMax, so the overlap runs from kMax - 10 to kMax: 10 to 20 from the
  // window's start.
  EXPECT_EQ(clamp_to_window(kMax - 10, 100, kMax - 20, 100), (Span{10, 20}));
}

// Only a plain answer (a region inside the window, or no data at all) lets
// the copy skip bytes as a hole; every answer it cannot read makes it copy
// them all.
TEST(RegionAnswer, OnlyAPlainAnswerSkipsBytes) {
  constexpr std::size_t kRegion = 16;  // the size of one listed region
  constexpr std::uint64_t kAt = 1 << 20, kEnd = 2 << 20;
  const struct {
    const char* what;
    bool answered, more;
    std::size_t got;
    std::uint64_t offset, length;
    RegionAnswer answer;
    Span span;
  } cases[] = {
      {"a region inside", true, false, kRegion, kAt + 4096, 8192, RegionAnswer::data, {kAt + 4096, kAt + 12288}},
      {"a region from before the position", false, true, kRegion, kAt - 100, 4096, RegionAnswer::data,
       {kAt, kAt + 3996}},
      {"a region past the end", true, false, kRegion, kEnd - 10, 4096, RegionAnswer::data, {kEnd - 10, kEnd}},
      {"no region at all", true, false, 0, 0, 0, RegionAnswer::none, {}},
      {"more, but none returned", false, true, 0, 0, 0, RegionAnswer::unknown, {}},
      {"a region cut short", true, false, kRegion - 8, kAt, 4096, RegionAnswer::unknown, {}},
      {"a region outside the window", true, false, kRegion, kEnd + 4096, 4096, RegionAnswer::unknown, {}},
      {"an empty region", true, false, kRegion, kAt + 4096, 0, RegionAnswer::unknown, {}},
      {"a refusal", false, false, 0, 0, 0, RegionAnswer::unknown, {}},
  };
  for (const auto& c : cases) {
    Span span;
    EXPECT_EQ(read_region_answer(c.answered, c.more, c.got, kRegion, c.offset, c.length, kAt, kEnd, span), c.answer)
        << c.what;
    if (c.answer == RegionAnswer::data) {
      EXPECT_EQ(span, c.span) << c.what;
    }
  }
}

}  // namespace
}  // namespace platform
