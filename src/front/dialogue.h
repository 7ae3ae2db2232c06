// The size dialogue: a menu of two fixed part sizes and a free choice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "front/line_reader.h"
#include "parts/menu_sizes.h"
#include "parts/messages.h"

namespace front {

using parts::kSize144;
using parts::kSize15;

// The menu and the free-choice question (worded in parts/messages.h).
using parts::kFreeChoiceText;
using parts::kMenuText;

// A source whose size is not known before it ends (a pipe, a device).
inline constexpr std::uint64_t kSizeUnknown = UINT64_MAX;

// Where the dialogue shows its texts.
class Screen {
 public:
  virtual ~Screen() = default;
  // Clears before each question.
  virtual void clear() = 0;
  // Shows text at once, a prompt without line-feed included.
  virtual void show(std::string_view text) = 0;
  // Whether notes for a person at a terminal (why an answer was not taken)
  // are shown under the questions; a pipe or a file gets the questions alone.
  virtual bool shows_notes() const { return false; }
};

// The console as a Screen.
Screen& console_screen();

// The leading decimal integer of an answer as strtol reads it: white space,
// one optional sign, digits; 0 without digits. Nothing when the digits are
// beyond a signed 64-bit value.
std::optional<std::int64_t> leading_number(std::string_view answer);

// The answer as a whole number: optional white space, one optional '+',
// decimal digits, optional white space and nothing else. Nothing for any
// other answer, or when the digits are beyond a signed 64-bit value.
std::optional<std::int64_t> whole_number(std::string_view answer);

// The line shown above the questions on a terminal: the file's name, its
// size and how many parts each fixed choice makes (worded, and its name
// made safe to show, by parts::file_summary).
std::string file_summary(std::string_view name, std::uint64_t size);

// Runs the menu until it yields a part size; nothing when input ends first.
// A heading that is not empty is shown on its own line above the menu and
// above the free-choice prompt. Where the screen shows notes, a question
// asked again says under it, above its prompt, why the answer was not taken.
// source_size, where known, bounds the largest part the answer makes: a free
// choice above FAT32's largest file gets its note only where a part would
// be that large.
std::optional<std::uint64_t> choose_part_size(ConsoleLineReader& reader, Screen& screen, std::string_view heading = {},
                                              std::uint64_t source_size = kSizeUnknown);

// Runs the free-choice prompt until an answer is a whole number of at least
// 1 (see whole_number); nothing when input ends first. The heading and
// source_size as above.
std::optional<std::uint64_t> ask_part_size(ConsoleLineReader& reader, Screen& screen, std::string_view heading = {},
                                           std::uint64_t source_size = kSizeUnknown);

}  // namespace front
