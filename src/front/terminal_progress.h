// One progress line on a terminal, for work that takes more than a moment.
#pragma once

#include <chrono>
#include <cstdint>

#include "parts/progress.h"

namespace front {

// Shows the progress line (worded by parts::progress_line) after half a
// second of work, redrawn in place at most ten times a second, and erases
// it when the work is over.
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
