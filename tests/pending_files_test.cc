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
