#include "front/terminal_progress.h"

#include <gtest/gtest.h>

namespace front {
namespace {

constexpr std::uint64_t kGiB = 1 << 30;

TEST(ProgressLine, ShowsWhatFitsAndNeverWraps) {
  const struct {
    std::uint64_t done, total;
    int columns;
    std::string line;
  } cases[] = {
      {kGiB / 2, 4 * kGiB, 80, "512.0 MiB of 4.0 GiB  12%  1.5 GiB/s  part 34"},
      {kGiB / 2, 4 * kGiB, 40, "512.0 MiB of 4.0 GiB  12%  1.5 GiB/s"},
      {kGiB / 2, 4 * kGiB, 26, "512.0 MiB of 4.0 GiB  12%"},
      {kGiB / 2, 4 * kGiB, 25, "512.0 MiB of 4.0 GiB"},
      {kGiB / 2, 4 * kGiB, 5, ""},
      {kGiB / 2, 0, 80, "512.0 MiB  1.5 GiB/s  part 34"},
      {kGiB / 2, 0, 21, "512.0 MiB  1.5 GiB/s"},
      {0, 0, 80, "0 B  1.5 GiB/s  part 34"},
      {4 * kGiB, 4 * kGiB, 80, "4.0 GiB of 4.0 GiB  100%  1.5 GiB/s  part 34"},
  };
  for (const auto& c : cases) {
    std::string line = progress_line(c.done, c.total, 1.5 * kGiB, 34, c.columns);
    EXPECT_EQ(line, c.line) << c.columns;
    EXPECT_LT(line.size(), static_cast<std::size_t>(c.columns));
  }
}

}  // namespace
}  // namespace front
