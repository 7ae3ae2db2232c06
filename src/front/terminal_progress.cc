#include "front/terminal_progress.h"

#include <algorithm>

#include "parts/messages.h"
#include "platform/console.h"
#include "platform/signals.h"

namespace front {
namespace {

constexpr auto kFirstDraw = std::chrono::milliseconds(500);
constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr int kAssumedColumns = 80;
// The terminal echoes a typed Ctrl-C or Ctrl-\ as two characters where the
// cursor stands: at the end of the line drawn last, or at the start of the
// line once it was erased. Erasing covers them too.
constexpr std::size_t kEchoWidth = 2;

}  // namespace

int TerminalProgress::width() const { return columns_ > 0 ? columns_ : kAssumedColumns; }

bool TerminalProgress::due() {
  auto now = Clock::now();
  if (now - started_ < kFirstDraw || (drawn_width_ && now - drawn_at_ < kRedraw)) return false;
  drawn_at_ = now;
  return true;
}

void TerminalProgress::draw(const std::string& line) {
  std::string shown = "\r" + line;
  if (line.size() < drawn_width_) shown.append(drawn_width_ - line.size(), ' ');
  platform::write_output(shown);
  drawn_width_ = line.size();
}

void TerminalProgress::erase() {
  if (drawn_width_ == 0) return;
  blank(drawn_width_ + kEchoWidth);
}

void TerminalProgress::erase_with_echo() {
  if (drawn_width_ != 0) {
    erase();
  } else if (platform::interrupted() != 0) {
    // Only an interruption echoes; a line without one (a prompt answered
    // through a pipe) keeps its first columns.
    blank(kEchoWidth);
  }
}

void TerminalProgress::blank(std::size_t columns) {
  // The last column stays free, as for the progress line.
  columns = std::min(columns, static_cast<std::size_t>(width() - 1));
  std::string blank(columns + 2, ' ');
  blank.front() = blank.back() = '\r';
  platform::write_output(blank);
  drawn_width_ = 0;
}

void TerminalProgress::start(std::uint64_t total, parts::PartIndex parts) {
  total_ = total;
  parts_ = parts;
  started_ = Clock::now();
  drawn_width_ = 0;
}

void TerminalProgress::advance(std::uint64_t done, parts::PartIndex part) {
  if (!due()) return;
  double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  draw(parts::progress_line(done, total_, static_cast<double>(done) / seconds, part, parts_, width()));
}

void TerminalProgress::finish() { erase(); }

void TerminalProgress::start_undo(std::uint64_t total) {
  erase_with_echo();
  undo_total_ = total;
  started_ = Clock::now();
}

void TerminalProgress::advance_undo(std::uint64_t removed) {
  if (!due()) return;
  std::string line = parts::undo_line(removed, undo_total_);
  // The last column stays free, as for the progress line.
  if (line.size() >= static_cast<std::size_t>(width())) line.resize(static_cast<std::size_t>(width() - 1));
  draw(line);
}

void TerminalProgress::interrupted_during_undo() {
  // A line of its own, above the undo's progress line, which is drawn again.
  erase_with_echo();
  platform::write_output(parts::kUndoMustFinish);
  drawn_at_ = {};
}

void TerminalProgress::finish_undo(std::uint64_t removed) {
  erase();
  undone_ = removed;
}

}  // namespace front
