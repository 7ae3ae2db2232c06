// Parts cut at a file system's or a program's limit on a copy (FAT32 stops a
// file at 4,294,967,295 bytes): the join warns of a first part of such a
// size that has parts after it, and the free choice notes on a terminal that
// larger parts do not fit on FAT32. The parts are sparse: no test writes GiBs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "cleave_process.h"
#include "run_checks.h"
#include "scratch.h"

namespace {

TEST(CutParts, JoinWarnsOfAFirstPartOfTheSizeACopyCutsAt) {
  const struct {
    std::uint64_t first;  // the first part's size
    bool alone;           // no part after it
    const char* warning;  // "" for none
  } cases[] = {
      {4294967295, false,
       "f.c00 holds 4,294,967,295 bytes, the most a file on FAT32 holds: if the set was cut there on a copy, f is "
       "joined wrong"},
      {2147483647, false,
       "f.c00 holds 2,147,483,647 bytes, the most a program without large-file support writes: if the set was cut "
       "there on a copy, f is joined wrong"},
      {2147483648, false,
       "f.c00 holds 2,147,483,648 bytes, 2 GiB, the most some FAT16 drives and older programs take: if the set was "
       "cut there on a copy, f is joined wrong"},
      {4294967296, false, ""},
      {4294967294, false, ""},
      {4294967295, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Scratch scratch;
    scratch.write("f.c00", "start");
    ASSERT_EQ(::truncate(scratch.path("f.c00").c_str(), static_cast<off_t>(c.first)), 0);
    if (!c.alone) scratch.write("f.c0001", "the end");
    CleaveProcess cleave(in_folder(scratch.dir(), {"f.c00"}));
    // The warning comes before the work: its line is not the end.
    EXPECT_TRUE(cleave.wait_for_output("fini\n"));
    EXPECT_EQ(cleave.errors(), *c.warning ? std::string(c.warning) + "\n" : "");
    EXPECT_EQ(cleave.output(), "fini\n");
    cleave.stop();
    EXPECT_EQ(scratch.size("f"), c.first + (c.alone ? 0 : 7));
  }
}

TEST(CutParts, FreeChoiceAboveFat32sLargestFileGetsANoteOnATerminalOnly) {
  // A source of 4,294,967,297 bytes (sparse past its first ten) makes a
  // first part above the limit at the choice 4294967296; a source of 10
  // bytes makes one part of 10 bytes at any choice.
  const struct {
    const char* typed;
    bool terminal;
    bool large_source;
    bool note;
  } cases[] = {
      {"1\n4294967296\n", true, true, true},
      {"1\n4294967295\n", true, true, false},
      {"1\n4294967296\n", false, true, false},
      {"1\n4294967296\n", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.typed) + (c.terminal ? " on a terminal" : " piped") +
                 (c.large_source ? ", a large source" : ", a small source"));
    Scratch scratch;
    scratch.write("f", "0123456789");
    if (c.large_source) {
      ASSERT_EQ(::truncate(scratch.path("f").c_str(), 4294967297), 0);
    }
    Launch launch = in_folder(scratch.dir(), {"f"});
    launch.output_on_terminal = c.terminal;
    CleaveProcess cleave(launch);
    cleave.type(c.typed);
    cleave.settle();
    const std::string end = std::string(c.terminal ? free_choice_text(kTerminal) : free_choice_text()) +
                            (c.note ? as_shown("parts of more than 4,294,967,295 bytes do not fit on FAT32\n",
                                               c.terminal ? kTerminal : kLinux)
                                    : "") +
                            as_shown("fini\n", c.terminal ? kTerminal : kLinux);
    const std::string& shown = cleave.output();
    EXPECT_TRUE(shown.size() >= end.size() && shown.compare(shown.size() - end.size(), end.size(), end) == 0)
        << shown;
    EXPECT_EQ(cleave.errors(), "");
    cleave.stop();
    if (!c.large_source) {
      EXPECT_EQ(scratch.read("f.c00"), "0123456789");
    }
  }
}

}  // namespace
