// A file system that cannot make unnamed files (no O_TMPFILE: FUSE, NFS,
// FAT): a run's pending output has a temporary name beside its final one.
// A split and a join still make the whole set and the whole file, and no
// run, finished or interrupted, leaves the temporary name behind.
// test-labels: WithoutUnnamedFiles.* serial root
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cleave_process.h"
#include "mounts.h"
#include "parts/part_name.h"
#include "run_checks.h"
#include "scratch.h"
#include "work_in_progress.h"

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

class WithoutUnnamedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = disk_.mount_without_unnamed_files("512M"); !why.empty()) GTEST_SKIP() << why;
  }
  Mounted disk_;
};

TEST_F(WithoutUnnamedFiles, SplitAndJoinMakeTheWholeSetAndFileAndLeaveNoTemporaryName) {
  Scratch disk = disk_.folder();
  const std::string source = pattern_bytes(3000000, 8);
  disk.write("f", source);
  disk.write("f.c00", "an old first part");
  run_to_fini(disk.dir(), "f", "2\n");
  const Names set = {"f", "f.c00", "f.c0001", "f.c0002"};
  EXPECT_EQ(disk.entries(), set);
  EXPECT_EQ(disk.read("f.c00") + disk.read("f.c0001") + disk.read("f.c0002"), source);
  disk.write("f", "the old f");
  run_to_fini(disk.dir(), "f.c00", "");
  EXPECT_EQ(disk.entries(), set);
  EXPECT_EQ(disk.read("f"), source);
}

TEST_F(WithoutUnnamedFiles, AnInterruptedJoinLeavesNoTemporaryNameAndTheOldFile) {
  Scratch disk = disk_.folder();
  for (parts::PartIndex index = 0; index < 9; ++index)
    write_dense(disk.path(parts::part_name("f", index)), index < 8 ? 16 * kMiB : kMiB, static_cast<unsigned>(index));
  disk.write("f", "the old f");
  const Names before = disk.entries();
  CleaveProcess cleave(in_folder(disk.dir(), {"f.c00"}));
  // The pending file shows as a name that was not there.
  ASSERT_TRUE(eventually([&] { return disk.entries().size() > before.size(); })) << "no temporary name appeared";
  ::kill(cleave.pid(), SIGSTOP);
  if (cleave.output().find("fini") != std::string::npos || disk.read("f") != "the old f")
    GTEST_SKIP() << "the join ended before it could be stopped";
  ::kill(cleave.pid(), SIGTERM);
  ::kill(cleave.pid(), SIGCONT);
  int status = cleave.wait_end();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(disk.entries(), before);
  EXPECT_EQ(disk.read("f"), "the old f");
}

// A later run on the name removes only what runs that are gone left under
// its set's temporary names, and only the user's own files: another user's
// file there stays, a link stays, and so does the file of a run still
// working where the name lock is not seen (another network namespace).
TEST_F(WithoutUnnamedFiles, ALaterRunRemovesOnlyItsOwnAbandonedFiles) {
  Scratch disk = disk_.folder();
  for (parts::PartIndex index = 0; index < 9; ++index)
    write_dense(disk.path(parts::part_name("f", index)), index < 8 ? 16 * kMiB : kMiB, static_cast<unsigned>(index));
  disk.write("f.cleave-partial-Abc123", "left by a run killed with -9");
  disk.write("f.c00.cleave-partial-Abc124", "left by a split killed with -9");
  disk.write("f.cleave-partial-Other1", "another user's");
  ASSERT_EQ(::chown(disk.path("f.cleave-partial-Other1").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink("f.c00", disk.path("f.cleave-partial-Link12").c_str()), 0);
  const Names before = disk.entries();
  CleaveProcess working(in_folder(disk.dir(), {"f.c00"}));
  Names held;
  auto new_names = [&] {
    held.clear();
    for (const auto& entry : disk.entries())
      if (std::find(before.begin(), before.end(), entry) == before.end()) held.push_back(entry);
    return held;
  };
  // Its own pending file shows, and the two abandoned ones go.
  EXPECT_TRUE(eventually([&] {
    return !new_names().empty() && !disk.exists("f.cleave-partial-Abc123") &&
           !disk.exists("f.c00.cleave-partial-Abc124");
  })) << "the abandoned files stayed";
  ::kill(working.pid(), SIGSTOP);
  if (working.output().find("fini") != std::string::npos) GTEST_SKIP() << "the first join ended before it was stopped";
  ASSERT_EQ(new_names().size(), 1u);
  // The second join, in a network namespace of its own, does not see the
  // first one's socket but its lock on the folder, and finds the set busy;
  // the first one's pending file stays.
  Launch elsewhere = in_folder(disk.dir(), {"f.c00"});
  elsewhere.runner = {"unshare", "--net"};
  CleaveProcess second(elsewhere);
  expect_error(second, "f.c00 is busy with another cleave run, nothing joined");
  EXPECT_TRUE(disk.exists(held[0]));
  EXPECT_TRUE(disk.exists("f.cleave-partial-Other1"));
  EXPECT_TRUE(disk.exists("f.cleave-partial-Link12"));
  ::kill(working.pid(), SIGKILL);
  working.wait_end();
}

TEST_F(WithoutUnnamedFiles, AFirstPartThatAppearsDuringASplitStaysAndNothingOfTheSplitIsLeft) {
  // The first part is pending under a temporary name, and FUSE takes no
  // rename that refuses to replace: the look at the name comes just before.
  Scratch disk = disk_.folder();
  write_dense(disk.path("f"), 128 * kMiB, 11);
  CleaveProcess cleave(in_folder(disk.dir(), {"f"}));
  cleave.type("2\n");
  ASSERT_TRUE(wait_for_bytes(disk, "f.c0001"));
  ::kill(cleave.pid(), SIGSTOP);
  while (process_state(cleave.pid()) != 'T') std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (disk.exists("f.c00")) {
    cleave.stop(SIGKILL);
    GTEST_SKIP() << "the split ended before it could be stopped";
  }
  disk.write("f.c00", "another set's first part");
  ::kill(cleave.pid(), SIGCONT);
  expect_error(cleave, "f.c00 appeared while f was split, nothing split");
  EXPECT_EQ(disk.entries(), (Names{"f", "f.c00"}));
  EXPECT_EQ(disk.read("f.c00"), "another set's first part");
}

}  // namespace
