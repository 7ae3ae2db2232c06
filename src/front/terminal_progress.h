// One progress line on a terminal, for work that takes more than a moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "parts/progress.h"

namespace front {

// The progress line: the bytes done so far and the total (0 when it is not
// known), the percent and the time left (when the total is known), the
// rate in bytes a second and the number of the part being written or read.
// Fields are left off from the last one on until the line fits in the given
// number of columns without wrapping.
std::string progress_line(std::uint64_t done, std::uint64_t total, double rate, parts::PartIndex part, int columns);

// Shows the line after half a second of work, redrawn in place at most ten
// times a second, and erases it when the work is over.
class TerminalProgress : public parts::Progress {
 public:
  explicit TerminalProgress(int columns) : columns_(columns) {}
  void start(std::uint64_t total) override;
  void advance(std::uint64_t done, parts::PartIndex part) override;
  void finish() override;

 private:
  using Clock = std::chrono::steady_clock;
  int columns_;
  std::uint64_t total_ = 0;
  Clock::time_point started_{}, drawn_at_{};
  std::size_t drawn_width_ = 0;
};

}  // namespace front
