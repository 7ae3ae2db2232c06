// A split and a join under a low limit of open files (ulimit -n), against
// the built program: a run needs a handful of files at once, and what it
// opens ahead or keeps for later must give way to the limit it inherits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cleave_process.h"
#include "run_checks.h"
#include "scratch.h"
#include "work_in_progress.h"

namespace {

#ifdef CLEAVE_SANITIZED
// UndefinedBehaviorSanitizer's checks of an object's type open files of
// their own: under a limit of 9, 10 or 11 they fail ("does not point to an
// object of type") and end the program; from 12 on it runs.
constexpr int kSanitizerFiles = 3;
#else
constexpr int kSanitizerFiles = 0;
#endif

// A launch in folder under a limit of limit open files, started with the
// standard three only (and, in a sanitized build, room for the ones the
// sanitizer opens): the files a shell or a test runner hands on sit at
// numbers of their own choosing, above the limit or below it.
Launch limited(const std::string& folder, const std::string& arg, int limit) {
  Launch launch = in_folder(folder, {arg});
  launch.inherits_files = false;
  // Under Valgrind the program inherits one file more than this process's
  // /proc/self/fd shows, Valgrind's own, which it hides there (seen at the
  // least limit, 9: the split's second part found none).
  const int valgrind_files = std::getenv("CLEAVE_UNDER_VALGRIND") ? 1 : 0;
  limit += kSanitizerFiles + valgrind_files;
  launch.runner = {"sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\""};
  return launch;
}

TEST(OpenFileLimit, SplitAndJoinFinishUnderALowLimit) {
  // 1,000 parts of 3,000 bytes: a split keeps its workers' parts open, a
  // join its current part and the last; 32 and 16 files leave room for
  // those and the standard ones, the folder, the locks and the output.
  // 10 is the least under which either can work at all: nothing is opened
  // ahead or kept for the writeback then, and the split has one worker.
  const struct { int split_limit, join_limit; } cases[] = {{10, 10}, {12, 12}, {32, 16}, {48, 24}, {64, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE("split under " + std::to_string(c.split_limit) + ", join under " + std::to_string(c.join_limit));
    Scratch scratch;
    write_dense(scratch.path("f"), 3000000, 7);
    ASSERT_EQ(std::system(("cp " + scratch.path("f") + " " + scratch.path("original")).c_str()), 0);
    {
      CleaveProcess split(limited(scratch.dir(), "f", c.split_limit));
      split.type("1\n3000\n");
      expect_fini(split);
    }
    ASSERT_TRUE(scratch.exists("f.c0999"));
    ASSERT_EQ(std::remove(scratch.path("f").c_str()), 0);
    {
      CleaveProcess join(limited(scratch.dir(), "f.c00", c.join_limit));
      expect_fini(join);
    }
    EXPECT_TRUE(same_bytes(scratch.path("f"), scratch.path("original")));
  }
}

TEST(OpenFileLimit, AResplitThatRunsOutOfFilesKeepsTheOldSetWhole) {
  // A re-split over an old set of 4 parts, under limits around the least it
  // needs (one more than above: it holds the old first part locked). Each
  // run ends in one of two ways only: the new set whole, or the old set as
  // it was, with the error of the file that could not be had. Never the old
  // first part gone with the new set unfinished, which leaves no set to join.
  if (kSanitizerFiles > 0)
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's type checks open files of their own at moments a run cannot "
                    "foresee, and at the edge of the limit, which this test walks, they end the program";
  const std::string old_parts[] = {"f.c00", "f.c0001", "f.c0002", "f.c0003"};
  int refused = 0, split = 0;
  for (int limit = 8; limit <= 12; ++limit) {
    SCOPED_TRACE("under " + std::to_string(limit));
    Scratch scratch;
    write_dense(scratch.path("f"), 5000000, 7);
    for (const std::string& part : old_parts) scratch.write(part, "old " + part);
    CleaveProcess cleave(limited(scratch.dir(), "f", limit));
    cleave.type("2\n");  // 1,440,000 bytes: 4 parts
    cleave.settle(60000);
    if (cleave.output().ends_with("fini\n")) {
      ++split;
      EXPECT_EQ(scratch.read("f.c0003").size(), 5000000u - 3 * 1440000u);
    } else {
      ++refused;
      EXPECT_TRUE(cleave.errors().starts_with("can't create f.c00")) << cleave.errors();
      EXPECT_TRUE(cleave.errors().ends_with(": Too many open files\n")) << cleave.errors();
      ASSERT_EQ(scratch.entries(), (std::vector<std::string>{"f", "f.c00", "f.c0001", "f.c0002", "f.c0003"}));
      for (const std::string& part : old_parts) EXPECT_EQ(scratch.read(part), "old " + part);
    }
    cleave.stop();
  }
  // The limits span the edge: some runs are refused, some split.
  EXPECT_GT(refused, 0);
  EXPECT_GT(split, 0);
}

}  // namespace
