#include "front/dialogue.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "parts/part_name.h"
#include "platform/console.h"

namespace front {
namespace {

class ConsoleScreen : public Screen {
 public:
  void clear() override { platform::clear_screen(); }
  void show(std::string_view text) override { platform::write_output(text); }
  bool shows_notes() const override { return platform::output_is_terminal(); }
};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// How many parts a split of size bytes into parts of part_size makes.
std::uint64_t part_count(std::uint64_t size, std::uint64_t part_size) {
  return parts::last_part_index(size, part_size) + 1;
}

// One question on a cleared screen: the heading, the question, the notes
// under it each on a line of its own (where the screen shows notes), then
// the prompt, so that the answer is typed where it always is.
void ask(Screen& screen, std::string_view heading, std::string_view question, const std::vector<std::string>& notes) {
  std::string text;
  if (!heading.empty()) text.append(heading).append("\n");
  std::string_view body = question;
  if (body.ends_with(parts::kPrompt)) body.remove_suffix(parts::kPrompt.size());
  text.append(body);
  if (screen.shows_notes())
    for (const auto& note : notes) text.append(note).append("\n");
  text.append(question.substr(body.size()));
  screen.clear();
  screen.show(text);
}

}  // namespace

Screen& console_screen() {
  static ConsoleScreen screen;
  return screen;
}

std::optional<std::int64_t> leading_number(std::string_view answer) {
  std::size_t at = 0;
  while (at < answer.size() && is_space(answer[at])) ++at;
  std::size_t number_start = at;
  if (at < answer.size() && (answer[at] == '+' || answer[at] == '-')) ++at;
  if (at == answer.size() || answer[at] < '0' || answer[at] > '9') return 0;
  // from_chars takes a '-' but not a '+', so a '+' is stepped over.
  if (answer[number_start] == '+') ++number_start;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(answer.data() + number_start, answer.data() + answer.size(), value);
  if (error == std::errc::result_out_of_range) return std::nullopt;
  return value;
}

std::optional<std::int64_t> whole_number(std::string_view answer) {
  std::size_t start = 0, end = answer.size();
  while (start < end && is_space(answer[start])) ++start;
  while (end > start && is_space(answer[end - 1])) --end;
  if (start < end && answer[start] == '+') ++start;
  if (start == end) return std::nullopt;
  std::int64_t value = 0;
  // from_chars would take a '-' as well: only digits are let through to it.
  for (std::size_t at = start; at < end; ++at)
    if (answer[at] < '0' || answer[at] > '9') return std::nullopt;
  auto [stop, error] = std::from_chars(answer.data() + start, answer.data() + end, value);
  if (error != std::errc() || stop != answer.data() + end) return std::nullopt;
  return value;
}

std::string file_summary(std::string_view name, std::uint64_t size) {
  return parts::file_summary(name, size, part_count(size, kSize144), part_count(size, kSize15));
}

std::optional<std::uint64_t> choose_part_size(ConsoleLineReader& reader, Screen& screen, std::string_view heading,
                                              std::uint64_t source_size) {
  std::vector<std::string> notes;
  for (;;) {
    ask(screen, heading, kMenuText, notes);
    auto answer = reader.read_line();
    if (!answer) return std::nullopt;
    switch (leading_number(*answer).value_or(0)) {
      case 1:
        return ask_part_size(reader, screen, heading, source_size);
      case 2:
        return kSize144;
      case 3:
        return kSize15;
      default:
        notes.assign(1, std::string(parts::kMenuAnswerRefused));
        break;
    }
  }
}

std::optional<std::uint64_t> ask_part_size(ConsoleLineReader& reader, Screen& screen, std::string_view heading,
                                           std::uint64_t source_size) {
  std::vector<std::string> notes;
  for (;;) {
    ask(screen, heading, kFreeChoiceText, notes);
    auto answer = reader.read_line();
    if (!answer) return std::nullopt;
    // Only a plain number is taken: "1,440,000" or "1M" read up to their first
    // non-digit would give parts of 1 byte, and a million files for a megabyte.
    // Below 1 a split would never end; beyond 64 bits the number is not the one typed.
    // value_or: GCC 12 at -O2 tests "size && *size >= 1" in one step, reading
    // the value of an empty optional, which Valgrind reports.
    const std::int64_t size = whole_number(*answer).value_or(0);
    if (size >= 1) {
      // Only a person at a terminal reads the note: piped output stays as it
      // was. A source smaller than the choice makes one part of its own size.
      const std::uint64_t largest_part = std::min(static_cast<std::uint64_t>(size), source_size);
      if (largest_part > parts::kLargestOnFat32 && screen.shows_notes())
        screen.show(parts::kFat32Note);
      return static_cast<std::uint64_t>(size);
    }
    notes.assign(1, std::string(parts::kSizeAnswerRefused));
  }
}

}  // namespace front
