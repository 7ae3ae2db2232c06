// One progress line on a terminal, for work that takes more than a moment,
// and for its undo.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "parts/progress.h"

namespace front {

// Shows the progress line (worded by parts::progress_line) after half a
// second of work, redrawn in place at most ten times a second, and erases
// it when the work is over; the same for an undo, with a line of its own
// for a second interruption during it.
class TerminalProgress : public parts::Progress {
 public:
  explicit TerminalProgress(int columns) : columns_(columns) {}
  void start(std::uint64_t total, parts::PartIndex parts) override;
  void advance(std::uint64_t done, parts::PartIndex part) override;
  void finish() override;
  void start_undo(std::uint64_t total) override;
  void advance_undo(std::uint64_t removed) override;
  void interrupted_during_undo() override;
  void finish_undo(std::uint64_t removed) override;

  // How many parts the work said it has, 0 for not known.
  parts::PartIndex parts() const { return parts_; }
  // How many files the undo removed, nothing when there was none.
  std::optional<std::uint64_t> undone() const { return undone_; }
  // How many files the run had made when its undo began.
  std::uint64_t undo_total() const { return undo_total_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Whether a line is due now: half a second in, and a tenth of a second
  // after the last one.
  bool due();
  void draw(const std::string& line);
  // Blanks the line drawn, and the echo of an interruption typed meanwhile.
  void erase();
  // erase(), or where nothing is drawn, an echo typed since at the start of
  // the line.
  void erase_with_echo();
  void blank(std::size_t columns);
  int width() const;

  int columns_;
  std::uint64_t total_ = 0;
  parts::PartIndex parts_ = 0;
  std::uint64_t undo_total_ = 0;
  std::optional<std::uint64_t> undone_;
  Clock::time_point started_{}, drawn_at_{};
  std::size_t drawn_width_ = 0;
};

}  // namespace front
