#include "parts/messages.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace parts {
namespace {

constexpr std::uint64_t kGiB = 1 << 30;

// The reasons the platform gives that are no system's own, worded alike on
// every platform (a Windows device name among them).
TEST(Failure, WordsTheReasonsOfTheToolsOwn) {
  const struct {
    int reason;
    const char* name;
    std::string line;
  } cases[] = {
      {platform::kLinkOfAnotherUser, "f", "can't open f: a link of another user"},
      {platform::kLinkOnToAnotherUsersLink, "f", "can't open f: it leads through a link of another user"},
      {platform::kReservedDeviceName, "aux.txt", "can't open aux.txt: is a device name reserved by Windows"},
      {platform::kShortNameOfAnother, "ABCDEF~1.C00", "can't open ABCDEF~1.C00: is the short name of another file"},
      {platform::kEncryptedAmongPlain, "f.c0003",
       "can't open f.c0003: is encrypted, where the set's first and last parts are not"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure(Action::open, platform::name_from_ascii(c.name), c.reason).error, c.line) << c.name;
  // A volume that cannot encrypt what must be is a refusal of the whole run.
  EXPECT_EQ(storage_refusal(platform::name_from_ascii("f"), platform::kCannotEncrypt, Undone::split).error,
            "f is encrypted and this folder's volume cannot encrypt, nothing split");
  EXPECT_EQ(storage_refusal(platform::name_from_ascii("f.c00"), platform::kCannotEncrypt, Undone::joined).error,
            "f.c00 is encrypted and this folder's volume cannot encrypt, nothing joined");
  EXPECT_EQ(storage_refusal(platform::name_from_ascii("f"), platform::kLinkOfAnotherUser, Undone::split).error,
            "can't create f: a link of another user");
}

// How a copy's end is judged: a source that ends before the bytes wanted
// were copied has changed (cut short since it was measured), never a
// complete copy; a failure names the side it happened on.
TEST(CopyOutcome, ACopyThatEndsShortIsTheSourcesChangeNeverSuccess) {
  using Stop = platform::CopyResult::Stop;
  const Outcome changed{"changed"};
  const struct {
    platform::CopyResult copy;
    std::string error;
  } cases[] = {
      {{Stop::limit, 10, 0}, ""},
      {{Stop::end_of_source, 10, 0}, ""},
      {{Stop::end_of_source, 9, 0}, "changed"},
      {{Stop::end_of_source, 0, 0}, "changed"},
      {{Stop::read_failed, 3, EIO}, "can't read from: Input/output error"},
      {{Stop::write_failed, 3, ENOSPC}, "can't write to: No space left on device"},
  };
  for (const auto& c : cases) {
    const Outcome o =
        copy_outcome(c.copy, 10, platform::name_from_ascii("from"), platform::name_from_ascii("to"), changed);
    EXPECT_EQ(o.error, c.error) << c.copy.copied << " bytes, stop " << static_cast<int>(c.copy.stop);
  }
}

// Controls become one '?' each (a C1 control is two bytes in UTF-8); every
// other byte stays, valid UTF-8 or not, so the name reads as given.
TEST(ShownSafely, ReplacesEachControlAndKeepsEveryOtherByte) {
  const struct {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"plain name.c0001", "plain name.c0001"},
      {"a\nb\rc\td", "a?b?c?d"},
      {std::string("nul\0here", 8), "nul?here"},
      {"\x1b[2J\x7f", "?[2J?"},
      {"csi\xc2\x9bJ", "csi?J"},
      {"\xc2\x80\xc2\x9f", "??"},
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac"},  // é, no-break space, €
      {"\xc2\xc2\x9b", "\xc2?"},                                                   // a lone lead byte stays
      {"end\xc2", "end\xc2"},
      {"\x9b alone", "? alone"},                   // CSI to a terminal in an 8-bit mode
      {"\xe2\x82\x9b\x9b", "\xe2\x82\x9b?"},       // inside a character, then alone
      {"latin-1 \xe9t\xe9", "latin-1 \xe9t\xe9"},  // not UTF-8, and no control
  };
  for (const auto& c : cases) EXPECT_EQ(shown_safely(c.bytes), c.shown) << c.bytes;
}

// Every line that names a file shows it so.
TEST(ShownSafely, IsWhatEveryMessageShows) {
  const Name name = platform::name_from_ascii("a\n\x1b[2J");
  const std::string lines[] = {
      failure(Action::write, name, platform::kLinkOfAnotherUser).error,
      busy_refusal(name, Undone::split).error,
      incomplete(name).error,
      open_failure(name, platform::kLinkOfAnotherUser, Undone::joined).error,
      escaped_error(&name, "reason"),
  };
  for (const auto& line : lines) {
    EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
    EXPECT_NE(line.find("a??[2J"), std::string::npos) << line;
  }
}

// The edges of each unit; the progress lines below show the values in between.
TEST(Amounts, ChangeUnitAtTheirEdges) {
  constexpr double kPiB = 1125899906842624.0;
  const struct {
    double bytes;
    std::string text;
  } amounts[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      // The unit follows the rounding: what would read 1024 of one unit
      // reads 1.0 of the next.
      {1023.7, "1.0 KiB"},
      {1048524, "1023.9 KiB"},
      {1048575, "1.0 MiB"},
      {kPiB, "1.0 PiB"},
      // PiB is the largest unit: beyond it the number grows.
      {1024 * kPiB, "1024.0 PiB"},
  };
  for (const auto& c : amounts) EXPECT_EQ(amount(c.bytes), c.text) << c.bytes;
  const struct {
    std::uint64_t n;
    std::string text;
  } groups[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {UINT64_MAX, "18,446,744,073,709,551,615"},
  };
  for (const auto& c : groups) EXPECT_EQ(grouped(c.n), c.text) << c.n;
  const struct {
    double seconds;
    std::string text;
  } durations[] = {
      {-5, "0 s"},
      {0, "0 s"},
      {0.2, "1 s"},
      {59, "59 s"},
      {59.5, "1 min 00 s"},
      {3599, "59 min 59 s"},
      {3599.5, "1 h 00 min"},
      {3600, "1 h 00 min"},
      {363599, "100 h 59 min"},
  };
  for (const auto& c : durations) EXPECT_EQ(duration(c.seconds), c.text) << c.seconds;
}

TEST(ProgressLine, ShowsWhatFitsAndNeverWraps) {
  constexpr double kFast = 1.5 * kGiB, kMiB = 1 << 20;
  const struct {
    std::uint64_t done, total;
    double rate;
    int columns;
    std::string line;
  } cases[] = {
      {kGiB / 2, 4 * kGiB, kFast, 80, "512.0 MiB of 4.0 GiB  12%  3 s left  1.5 GiB/s  part 35"},
      {kGiB / 2, 4 * kGiB, kFast, 50, "512.0 MiB of 4.0 GiB  12%  3 s left  1.5 GiB/s"},
      {kGiB / 2, 4 * kGiB, kFast, 40, "512.0 MiB of 4.0 GiB  12%  3 s left"},
      {kGiB / 2, 4 * kGiB, kFast, 26, "512.0 MiB of 4.0 GiB  12%"},
      {kGiB / 2, 4 * kGiB, kFast, 25, "512.0 MiB of 4.0 GiB"},
      {kGiB / 2, 4 * kGiB, kFast, 5, ""},
      // The time left rounds up, to minutes and then hours.
      {kGiB, 4 * kGiB, 10 * kMiB, 80, "1.0 GiB of 4.0 GiB  25%  5 min 08 s left  10.0 MiB/s  part 35"},
      {0, 4 * kGiB, kMiB, 80, "0 B of 4.0 GiB  0%  1 h 08 min left  1.0 MiB/s  part 35"},
      {4 * kGiB - 1, 4 * kGiB, kFast, 80, "4.0 GiB of 4.0 GiB  99%  1 s left  1.5 GiB/s  part 35"},
      // No time left without a rate, without a total, or at the end.
      {0, 4 * kGiB, 0, 80, "0 B of 4.0 GiB  0%  0 B/s  part 35"},
      {kGiB / 2, 0, kFast, 80, "512.0 MiB  1.5 GiB/s  part 35"},
      {kGiB / 2, 0, kFast, 21, "512.0 MiB  1.5 GiB/s"},
      {0, 0, kFast, 80, "0 B  1.5 GiB/s  part 35"},
      {4 * kGiB, 4 * kGiB, kFast, 80, "4.0 GiB of 4.0 GiB  100%  1.5 GiB/s  part 35"},
  };
  for (const auto& c : cases) {
    std::string line = progress_line(c.done, c.total, c.rate, 34, 0, c.columns);
    EXPECT_EQ(line, c.line) << c.columns;
    EXPECT_LT(line.size(), static_cast<std::size_t>(c.columns));
  }
}

TEST(ProgressLine, CountsPartsFrom1AndGivesTheirCountWhenKnown) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const struct {
    PartIndex part, parts;
    int columns;
    std::string line;
  } cases[] = {
      {83, 167, 80, "84.0 MiB of 167.0 MiB  50%  2 s left  64.0 MiB/s  part 84 of 167"},
      {0, 0, 80, "84.0 MiB of 167.0 MiB  50%  2 s left  64.0 MiB/s  part 1"},
      {1233, 262144, 80, "84.0 MiB of 167.0 MiB  50%  2 s left  64.0 MiB/s  part 1,234 of 262,144"},
      // Left off whole, never cut.
      {83, 167, 60, "84.0 MiB of 167.0 MiB  50%  2 s left  64.0 MiB/s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(progress_line(84 * kMiB, 167 * kMiB, 64.0 * kMiB, c.part, c.parts, c.columns), c.line) << c.part;
}

TEST(UndoLines, SayWhatWasRemoved) {
  EXPECT_EQ(undo_line(1234, 20000), "undoing: 1,234 of 20,000 files removed");
  EXPECT_EQ(undo_line(0, 1), "undoing: 0 of 1 file removed");
  EXPECT_EQ(interrupted_line(Undone::split, 84, 84), "interrupted: the 84 parts written were removed");
  EXPECT_EQ(interrupted_line(Undone::split, 1, 1), "interrupted: the 1 part written was removed");
  EXPECT_EQ(interrupted_line(Undone::split, 0, 0), "interrupted: nothing had been written");
  EXPECT_EQ(interrupted_line(Undone::joined, 1, 1), "interrupted: the partly joined file was removed");
  // Files that could not be removed (an immutable part, a refused removal).
  EXPECT_EQ(interrupted_line(Undone::split, 83, 84), "interrupted: 83 of the 84 parts written were removed");
  EXPECT_EQ(interrupted_line(Undone::split, 0, 1), "interrupted: 0 of the 1 part written was removed");
  EXPECT_EQ(interrupted_line(Undone::joined, 0, 1), "interrupted: the partly joined file could not be removed");
  EXPECT_EQ(lone_first_part("film.mkv.c00"),
            "film.mkv.c00 was the only part found: if the set had more, they are missing");
}

}  // namespace
}  // namespace parts
