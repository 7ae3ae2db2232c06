/*
 * Paints one console line over itself; the width last drawn ties the calls together, zero meaning
 * that nothing is on screen to pad over or erase.
 */
#include "front/terminal_progress.h"

#include "parts/messages.h"
#include "platform/console.h"

namespace front {
namespace {

constexpr auto kFirstDraw = std::chrono::milliseconds(500);
constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr int kAssumedColumns = 80;

}  // namespace

void TerminalProgress::start(std::uint64_t total) {
  total_ = total;
  started_ = Clock::now();
  drawn_width_ = 0;
}

void TerminalProgress::advance(std::uint64_t done, parts::PartIndex part) {
  auto now = Clock::now();
  // Past this check at least 0.5 s has gone by, so the rate below never divides by zero.
  if (now - started_ < kFirstDraw || (drawn_width_ && now - drawn_at_ < kRedraw)) return;
  drawn_at_ = now;
  double seconds = std::chrono::duration<double>(now - started_).count();
  std::string line = parts::progress_line(done, total_, static_cast<double>(done) / seconds, part,
                                          columns_ > 0 ? columns_ : kAssumedColumns);
  std::string shown = "\r" + line;
  // Going from 60 characters to 52 adds 8 spaces, which cover the old tail.
  if (line.size() < drawn_width_) shown.append(drawn_width_ - line.size(), ' ');
  platform::write_output(shown);
  drawn_width_ = line.size();
}

void TerminalProgress::finish() {
  if (drawn_width_ == 0) return;
  // The two extra places become the carriage returns at either end.
  std::string blank(drawn_width_ + 2, ' ');
  blank.front() = blank.back() = '\r';
  platform::write_output(blank);
  drawn_width_ = 0;
}

}  // namespace front
