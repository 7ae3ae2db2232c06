// One progress line on a terminal, for work that takes more than a moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "parts/progress.h"

namespace front {

// The progress line for done bytes of total (0 when unknown) at a rate in
// bytes per second, in part: the amount, the percent and the time left
// (when the total is known), the rate, the part; cut to fit in columns
// without wrapping, the last of these given up first.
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
