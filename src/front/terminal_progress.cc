#include "front/terminal_progress.h"

#include <vector>

#include "front/amounts.h"
#include "platform/console.h"

namespace front {
namespace {

constexpr auto kFirstDraw = std::chrono::milliseconds(500);
constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr int kAssumedColumns = 80;

}  // namespace

std::string progress_line(std::uint64_t done, std::uint64_t total, double rate, parts::PartIndex part, int columns) {
  // The fields in the order they are given up when the terminal is narrow.
  std::vector<std::string> fields;
  fields.push_back(amount(static_cast<double>(done)) + (total ? " of " + amount(static_cast<double>(total)) : ""));
  if (total) fields.push_back(std::to_string(done * 100 / total) + "%");
  // At the rate so far; the rate is known from the first line on, as that
  // is drawn only after half a second of work.
  if (total && done < total && rate > 0) fields.push_back(duration(static_cast<double>(total - done) / rate) + " left");
  fields.push_back(amount(rate) + "/s");
  fields.push_back("part " + std::to_string(part));
  // The last column stays free: a line that fills it wraps on some terminals.
  std::size_t width = static_cast<std::size_t>(columns > 1 ? columns - 1 : 0);
  std::string line;
  for (const auto& field : fields) {
    std::string longer = line.empty() ? field : line + "  " + field;
    if (longer.size() > width) break;
    line = longer;
  }
  return line;
}

void TerminalProgress::start(std::uint64_t total) {
  total_ = total;
  started_ = Clock::now();
  drawn_width_ = 0;
}

void TerminalProgress::advance(std::uint64_t done, parts::PartIndex part) {
  auto now = Clock::now();
  if (now - started_ < kFirstDraw || (drawn_width_ && now - drawn_at_ < kRedraw)) return;
  drawn_at_ = now;
  double seconds = std::chrono::duration<double>(now - started_).count();
  std::string line =
      progress_line(done, total_, static_cast<double>(done) / seconds, part, columns_ > 0 ? columns_ : kAssumedColumns);
  std::string shown = "\r" + line;
  if (line.size() < drawn_width_) shown.append(drawn_width_ - line.size(), ' ');
  platform::write_output(shown);
  drawn_width_ = line.size();
}

void TerminalProgress::finish() {
  if (drawn_width_ == 0) return;
  std::string blank(drawn_width_ + 2, ' ');
  blank.front() = blank.back() = '\r';
  platform::write_output(blank);
  drawn_width_ = 0;
}

}  // namespace front
