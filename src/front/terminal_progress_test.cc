/*
 * Checks the wording of the progress line against a table of amounts, rates and widths: as the
 * columns shrink, the part, the rate, the time left and the percentage drop off in that order,
 * down to an empty line.
 */
#include "front/terminal_progress.h"

#include <gtest/gtest.h>

namespace front {
namespace {

constexpr std::uint64_t kGiB = 1 << 30;

TEST(ProgressLine, ShowsWhatFitsAndNeverWraps) {
  constexpr double kFast = 1.5 * kGiB, kMiB = 1 << 20;
  // In the first row 3.5 GiB remain, which at 1.5 GiB/s take 2.33 s, shown as 3 s, while 12.5% is
  // cut to 12%.
  const struct {
    std::uint64_t done, total;
    double rate;
    int columns;
    std::string line;
  } cases[] = {
      {kGiB / 2, 4 * kGiB, kFast, 80, "512.0 MiB of 4.0 GiB  12%  3 s left  1.5 GiB/s  part 34"},
      {kGiB / 2, 4 * kGiB, kFast, 50, "512.0 MiB of 4.0 GiB  12%  3 s left  1.5 GiB/s"},
      {kGiB / 2, 4 * kGiB, kFast, 40, "512.0 MiB of 4.0 GiB  12%  3 s left"},
      {kGiB / 2, 4 * kGiB, kFast, 26, "512.0 MiB of 4.0 GiB  12%"},
      {kGiB / 2, 4 * kGiB, kFast, 25, "512.0 MiB of 4.0 GiB"},
      {kGiB / 2, 4 * kGiB, kFast, 5, ""},
      // The time left rounds up, to minutes and then hours.
      {kGiB, 4 * kGiB, 10 * kMiB, 80, "1.0 GiB of 4.0 GiB  25%  5 min 08 s left  10.0 MiB/s  part 34"},
      {0, 4 * kGiB, kMiB, 80, "0 B of 4.0 GiB  0%  1 h 08 min left  1.0 MiB/s  part 34"},
      {4 * kGiB - 1, 4 * kGiB, kFast, 80, "4.0 GiB of 4.0 GiB  99%  1 s left  1.5 GiB/s  part 34"},
      // No time left without a rate, without a total, or at the end.
      {0, 4 * kGiB, 0, 80, "0 B of 4.0 GiB  0%  0 B/s  part 34"},
      {kGiB / 2, 0, kFast, 80, "512.0 MiB  1.5 GiB/s  part 34"},
      {kGiB / 2, 0, kFast, 21, "512.0 MiB  1.5 GiB/s"},
      {0, 0, kFast, 80, "0 B  1.5 GiB/s  part 34"},
      {4 * kGiB, 4 * kGiB, kFast, 80, "4.0 GiB of 4.0 GiB  100%  1.5 GiB/s  part 34"},
  };
  for (const auto& c : cases) {
    std::string line = progress_line(c.done, c.total, c.rate, 34, c.columns);
    EXPECT_EQ(line, c.line) << c.columns;
    // Strictly less, so the last column stays free: the 25 characters that end in 12% are expected
    // at 26 columns but not at 25.
    EXPECT_LT(line.size(), static_cast<std::size_t>(c.columns));
  }
}

}  // namespace
}  // namespace front
