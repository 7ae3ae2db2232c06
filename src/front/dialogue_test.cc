/*
 * Checks the size dialogue in memory, with typed input and screen both replaced by strings. The
 * two number parsers and the summary line are tested directly from tables. The dialogue tests feed
 * a typed string through a line reader, run choose_part_size until it yields a size or the input
 * ends, then compare both the size and the exact text shown, clearings included. Reader and screen
 * keep state as they run, so each dialogue run gets a new pair.
 */
#include "front/dialogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace front {
namespace {

constexpr std::string_view kMenu = kMenuText;
constexpr std::string_view kFreeChoice = kFreeChoiceText;

// Records what the dialogue shows; "<clear>" marks each clearing.
class RecordingScreen : public Screen {
 public:
  // The mark goes into the same string as the texts, so a clearing that is missing, doubled or
  // placed after its question changes the comparison.
  void clear() override { shown += "<clear>"; }
  // Texts are joined with nothing between them: how many show() calls a question took is not
  // recorded, only what they add up to.
  void show(std::string_view text) override { shown += text; }
  std::string shown;
};

// A terminal's screen: it shows notes as well.
class TerminalScreen : public RecordingScreen {
 public:
  // The base Screen answers false, so a plain RecordingScreen stands for piped output and must
  // never receive a note.
  bool shows_notes() const override { return true; }
};

// The returned reader outlives this call, so the lambda owns its copy of the typed text; mutable
// lets it consume that copy.
ConsoleLineReader answers(std::string typed) {
  return ConsoleLineReader([typed](char* into, std::size_t capacity) mutable {
    // Once everything is consumed n is 0, which the reader takes as the end of input. A last line
    // without a line-feed, as in "1\n12", still counts as an answer.
    std::size_t n = std::min(capacity, typed.size());
    std::memcpy(into, typed.data(), n);
    typed.erase(0, n);
    return static_cast<long long>(n);
  });
}

// Builds the expected recording: screens({"a", "b"}) gives "<clear>a<clear>b", one clearing before
// each question.
std::string screens(std::initializer_list<std::string_view> each) {
  std::string all;
  for (auto text : each) all.append("<clear>").append(text);
  return all;
}

// Two failures are kept apart: no digits gives 0, digits beyond 64 bits give nothing. In "+-5" the
// character after the one permitted sign is no digit, hence 0.
TEST(LeadingNumber, ReadsLikeStrtol) {
  const struct {
    const char* answer;
    std::optional<std::int64_t> number;
  } cases[] = {
      {"2", 2},
      {"   3", 3},
      {"\t+7x", 7},
      {"2abc", 2},
      {"-5", -5},
      {"abc", 0},
      {"", 0},
      {"+-5", 0},
      {"- 5", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0004294967295", 4294967295},
  };
  for (const auto& c : cases) EXPECT_EQ(leading_number(c.answer), c.number) << c.answer;
}

TEST(WholeNumber, TakesOnlyAPlainNumber) {
  const struct {
    const char* answer;
    std::optional<std::int64_t> number;
  } cases[] = {
      {"100", 100},
      {"  +100  ", 100},
      {"\t7\r", 7},  // a line typed on a terminal that ends lines with CR LF
      {"0004294967295", 4294967295},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"1,440,000", std::nullopt},
      {"1 440 000", std::nullopt},
      {"1.5e6", std::nullopt},
      {"1M", std::nullopt},
      {"1_000", std::nullopt},
      {"2abc", std::nullopt},
      {"0x10", std::nullopt},
      {"-5", std::nullopt},
      {"-0", std::nullopt},
      {"+-5", std::nullopt},
      {"++5", std::nullopt},
      {"+ 5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  // The table's answers are C strings and would end at a NUL, so that case needs its own check
  // below with an explicit length.
  for (const auto& c : cases) EXPECT_EQ(whole_number(c.answer), c.number) << c.answer;
  // A NUL is no white space: "5\0" is not five.
  EXPECT_EQ(whole_number(std::string_view("5\0", 2)), std::nullopt);
}

// Every refused answer costs one more screen: "0", "4", "" and "xyz" before "2" make five menus. A
// number too large for 64 bits counts as 0 in the menu and is refused the same way. After "1" the
// menu never returns, whatever the free choice refuses.
TEST(Dialogue, MenuAnswersGiveTheirSizes) {
  const struct {
    const char* typed;
    std::optional<std::uint64_t> size;
    std::string shown;
  } cases[] = {
      {"2\n", kSize144, screens({kMenu})},
      {"3\n", kSize15, screens({kMenu})},
      {"  3\n", kSize15, screens({kMenu})},
      {"2abc\n", kSize144, screens({kMenu})},
      {"0\n4\n\nxyz\n2\n", kSize144, screens({kMenu, kMenu, kMenu, kMenu, kMenu})},
      {"99999999999999999999\n3\n", kSize15, screens({kMenu, kMenu})},
      {"1\n100\n", 100, screens({kMenu, kFreeChoice})},
      {"1\n0\n\nabc\n-5\n-9223372036854775808\n4294967295\n", 4294967295,
       screens({kMenu, kFreeChoice, kFreeChoice, kFreeChoice, kFreeChoice, kFreeChoice, kFreeChoice})},
      {"1\n9223372036854775808\n9223372036854775807\n", INT64_MAX, screens({kMenu, kFreeChoice, kFreeChoice})},
      {"1\n12", 12, screens({kMenu, kFreeChoice})},
      // The number the menu shows, typed as shown, is asked again rather than read as 1.
      {"1\n1,440,000\n1 440 000\n1.5e6\n1M\n1_000\n2abc\n 1440000 \n", 1440000,
       screens({kMenu, kFreeChoice, kFreeChoice, kFreeChoice, kFreeChoice, kFreeChoice, kFreeChoice, kFreeChoice})},
      {"1\n1,440,000\n100\n", 100, screens({kMenu, kFreeChoice, kFreeChoice})},
      // Each of these read up to its first non-digit would give parts of 1
      // byte or of 0 bytes; the last is beyond a signed 64-bit value.
      {"1\n1 440 000\n1.5e6\n1M\n1_000\n2abc\n-5\n0\n\n+\n9223372036854775808\n \t+100 \n", 100,
       screens({kMenu, kFreeChoice, kFreeChoice, kFreeChoice, kFreeChoice, kFreeChoice, kFreeChoice, kFreeChoice,
                kFreeChoice, kFreeChoice, kFreeChoice, kFreeChoice})},
      {"", std::nullopt, screens({kMenu})},
      {"0\n5\n", std::nullopt, screens({kMenu, kMenu, kMenu})},
      {"1\n0\n", std::nullopt, screens({kMenu, kFreeChoice, kFreeChoice})},
  };
  for (const auto& c : cases) {
    RecordingScreen screen;
    auto reader = answers(c.typed);
    EXPECT_EQ(choose_part_size(reader, screen), c.size) << c.typed;
    EXPECT_EQ(screen.shown, c.shown) << c.typed;
  }
}

TEST(Dialogue, AHeadingStandsAboveEveryQuestion) {
  // Ends in the line-feed that the dialogue adds itself; the call below passes the heading without
  // it.
  const std::string heading = "f: 10 bytes; 2 makes 1 part, 3 makes 1 part\n";
  const struct {
    const char* typed;
    std::optional<std::uint64_t> size;
    std::string shown;
  } cases[] = {
      {"2\n", kSize144, screens({heading + std::string(kMenu)})},
      {"0\n3\n", kSize15, screens({heading + std::string(kMenu), heading + std::string(kMenu)})},
      {"1\n0\n7\n", 7,
       screens({heading + std::string(kMenu), heading + std::string(kFreeChoice), heading + std::string(kFreeChoice)})},
  };
  for (const auto& c : cases) {
    RecordingScreen screen;
    auto reader = answers(c.typed);
    EXPECT_EQ(choose_part_size(reader, screen, "f: 10 bytes; 2 makes 1 part, 3 makes 1 part"), c.size) << c.typed;
    EXPECT_EQ(screen.shown, c.shown) << c.typed;
  }
}

TEST(Dialogue, OnATerminalAQuestionAskedAgainSaysWhyUnderIt) {
  // The note stands between the last choice and the "# " prompt, so the prompt stays last. It is
  // replaced rather than added to, so four refusals in a row show the same text four times.
  const std::string menu_again = "1 -> free choice\n2 -> 1.44Mo packets\n3 -> 15Mo packets\ntype 1, 2 or 3\n# ";
  const std::string size_again =
      "how many bytes do you want per file ?\n"
      "a whole number of bytes, from 1 up, without units or separators (15728640)\n# ";
  // "15M" is refused by both questions for different reasons: the menu reads its leading 15, which
  // is no choice, while the free choice rejects the letter.
  const struct {
    const char* typed;
    std::optional<std::uint64_t> size;
    std::string shown;
  } cases[] = {
      {"2\n", kSize144, screens({kMenu})},
      {"4\nabc\n\n15M\n3\n", kSize15, screens({kMenu, menu_again, menu_again, menu_again, menu_again})},
      // The free choice starts without the menu's note, and says its own.
      {"0\n1\n15M\n0\n1,440,000\n15728640\n", kSize15,
       screens({kMenu, menu_again, kFreeChoice, size_again, size_again, size_again})},
      {"1\n7\n", 7, screens({kMenu, kFreeChoice})},
  };
  for (const auto& c : cases) {
    TerminalScreen screen;
    auto reader = answers(c.typed);
    EXPECT_EQ(choose_part_size(reader, screen), c.size) << c.typed;
    EXPECT_EQ(screen.shown, c.shown) << c.typed;
  }
  // Below the heading, like the question it belongs to.
  TerminalScreen screen;
  auto reader = answers("x\n2\n");
  EXPECT_EQ(choose_part_size(reader, screen, "f: 1 byte"), kSize144);
  EXPECT_EQ(screen.shown, screens({"f: 1 byte\n" + std::string(kMenu), "f: 1 byte\n" + menu_again}));
}

// A part count is the index of the last part plus one: 2,684,354,560 / 1,440,000 is 1864.1, so the
// last index is 1864 and there are 1,865 parts. Below 1,024 bytes the size is given once, without
// a rounded unit.
TEST(FileSummary, GivesTheSizeAndThePartsOfEachFixedChoice) {
  const struct {
    std::string name;
    std::uint64_t size;
    std::string line;
  } cases[] = {
      {"holiday.mkv", 2684354560, "holiday.mkv: 2.5 GiB (2,684,354,560 bytes); 2 makes 1,865 parts, 3 makes 171 parts"},
      // A file exactly one part long makes two: the second is empty.
      {"a", 1440000, "a: 1.4 MiB (1,440,000 bytes); 2 makes 2 parts, 3 makes 1 part"},
      {"a", 15728640, "a: 15.0 MiB (15,728,640 bytes); 2 makes 11 parts, 3 makes 2 parts"},
      {"a", 1439999, "a: 1.4 MiB (1,439,999 bytes); 2 makes 1 part, 3 makes 1 part"},
      {"a", 1023, "a: 1,023 bytes; 2 makes 1 part, 3 makes 1 part"},
      {"a", 1, "a: 1 byte; 2 makes 1 part, 3 makes 1 part"},
      {"a", 0, "a: 0 bytes; 2 makes 1 part, 3 makes 1 part"},
      {"dir/a b", 1024, "dir/a b: 1.0 KiB (1,024 bytes); 2 makes 1 part, 3 makes 1 part"},
      // A line-feed or an escape in the name would break the line or steer the terminal.
      {"two\nlines\033[2J\x7f", 5, "two?lines?[2J?: 5 bytes; 2 makes 1 part, 3 makes 1 part"},
      {"csi\xc2\x9bJ", 5, "csi?J: 5 bytes; 2 makes 1 part, 3 makes 1 part"},  // UTF-8's C1 CSI
      {"caf\xc3\xa9", 5, "caf\xc3\xa9: 5 bytes; 2 makes 1 part, 3 makes 1 part"},
  };
  // Several cases share the size 5, so there the compared lines, not the printed size, tell which
  // name failed.
  for (const auto& c : cases) EXPECT_EQ(file_summary(c.name, c.size), c.line) << c.size;
}

}  // namespace
}  // namespace front
