// Faults provoked for real against the built program: a full disk, an
// interruption in the middle of large work, names nobody expects, sets of
// many parts and answers of any length.
// test-labels: FullDisk.* serial root
// test-labels: *InterruptedLarge.* serial
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "cleave_process.h"
#include "mounts.h"
#include "parts/part_name.h"
#include "run_checks.h"
#include "scratch.h"
#include "work_in_progress.h"

namespace {

constexpr off_t kMiB = 1 << 20;

class FullDisk : public ::testing::Test {
 protected:
  // A non-empty string from the mount is the reason it failed. Skipping here in SetUp also keeps
  // the test body from running.
  void SetUp() override {
    if (auto why = disk_.mount_tmpfs("4m"); !why.empty()) GTEST_SKIP() << why;
  }
  Mounted disk_;
};

TEST_F(FullDisk, SplitLeavesNoPartAndTheSourceIntact) {
  Scratch disk = disk_.folder();
  const std::string source = pattern_bytes(3000000);
  disk.write("f", source);
  CleaveProcess cleave(in_folder(disk.dir(), {"f"}));
  cleave.type("2\n");
  expect_error(cleave, "not enough free space for the parts of f: 2.9 MiB needed, 1.1 MiB free, nothing split");
  EXPECT_EQ(disk.entries(), (Names{"f"}));
  EXPECT_EQ(disk.read("f"), source);
}

// A pipe's size is not known ahead: its split meets the full disk in the
// write, and the parts it made go.
TEST_F(FullDisk, SplitOfAPipeFailsInTheWriteAndLeavesNoPart) {
  Scratch disk = disk_.folder();
  ASSERT_EQ(::mkfifo(disk.path("f").c_str(), 0644), 0);
  CleaveProcess cleave(in_folder(disk.dir(), {"f"}));
  cleave.type("2\n");
  ASSERT_TRUE(feed_fifo(disk.path("f"), pattern_bytes(6000000, 3)));
  expect_error(cleave, "can't write f.c0002: No space left on device");
  EXPECT_EQ(disk.entries(), (Names{"f"}));
}

TEST_F(FullDisk, JoinKeepsTheOldFileAndLeavesNoTemporaryFile) {
  Scratch disk = disk_.folder();
  disk.write("f.c00", pattern_bytes(1200000, 1));
  disk.write("f.c0001", pattern_bytes(1100000, 2));
  disk.write("f", "the old f");
  CleaveProcess cleave(in_folder(disk.dir(), {"f.c00"}));
  expect_error(cleave, "not enough free space for f: 2.2 MiB needed, 1.8 MiB free, nothing joined");
  EXPECT_EQ(disk.entries(), (Names{"f", "f.c00", "f.c0001"}));
  EXPECT_EQ(disk.read("f"), "the old f");
}

// A large join, interrupted in the middle: the program is stopped (SIGSTOP)
// once its work is under way, sent the signal, and let go, so that the
// signal lands mid-work however fast the machine is. (The split's cases are
// in signals_test.cc.)
class InterruptedLarge : public ::testing::TestWithParam<int> {
 protected:
  // Expects a process that is already stopped: the signal stays pending until SIGCONT lets it go,
  // so no work can finish in between.
  void interrupt(CleaveProcess& cleave) {
    ::kill(cleave.pid(), GetParam());
    ::kill(cleave.pid(), SIGCONT);
    int status = cleave.wait_end();
    // The process must die of the signal itself; an ordinary exit with an error status does not
    // pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status;
    EXPECT_EQ(cleave.output().find("fini"), std::string::npos);
  }
  Scratch scratch;
};

TEST_P(InterruptedLarge, JoinKeepsTheOldFileAndLeavesNoTemporaryFile) {
  // Fifteen parts of 16 MiB and a last one of 1 MiB, 241 MiB in all. The last must be shorter,
  // since a set ending in a full-size part counts as incomplete.
  for (int index = 0; index < 16; ++index)
    write_dense(scratch.path(parts::part_name("f", static_cast<parts::PartIndex>(index))),
                index < 15 ? 16 * kMiB : kMiB, static_cast<unsigned>(index));
  scratch.write("f", "the old f");
  const Names before = scratch.entries();
  CleaveProcess cleave(in_folder(scratch.dir(), {"f.c00"}));
  // An unnamed file held by the process shows that the join has begun its output; stopping it
  // earlier could miss the work.
  ASSERT_TRUE(wait_for_unnamed_file(cleave.pid()));
  ::kill(cleave.pid(), SIGSTOP);
  interrupt(cleave);
  EXPECT_EQ(scratch.entries(), before);
  EXPECT_EQ(scratch.read("f"), "the old f");
}

// The generator turns each signal into a test name suffix such as INT or TERM.
INSTANTIATE_TEST_SUITE_P(BySignal, InterruptedLarge, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(Names, UnusualNamesRoundTrip) {
  const std::string long_name(249, 'n');  // its part ".c0001" reaches the 255-byte limit
  for (std::string name : {std::string("with spaces .txt"), std::string("line\nfeed"),
                           std::string("\xff\xfe not utf-8"), std::string("-n"), std::string("--help"), long_name}) {
    Scratch scratch;
    const std::string source = pattern_bytes(2500000);
    scratch.write(name, source);
    {
      CleaveProcess cleave(in_folder(scratch.dir(), {name}));
      cleave.type("2\n");
      expect_fini(cleave);
    }
    // 2,500,000 less one part of 1,440,000.
    EXPECT_EQ(scratch.size(name + ".c0001"), 1060000u);
    // With the source gone, the bytes read back below can only come from the join.
    ASSERT_EQ(::unlink(scratch.path(name).c_str()), 0);
    CleaveProcess cleave(in_folder(scratch.dir(), {name + ".c00"}));
    expect_fini(cleave);
    EXPECT_EQ(scratch.read(name), source) << name;
    // The joined file and its two parts, with nothing left over.
    EXPECT_EQ(scratch.entries().size(), 3u);
  }
}

TEST(Names, TooLongForItsPartsIsAnErrorAndLeavesNothing) {
  Scratch scratch;
  // 252 characters and the 4 of ".c00" make 256, one over the limit of 255.
  const std::string name(252, 'n');  // fits, but name.c00 does not
  scratch.write(name, "0123456789");
  CleaveProcess cleave(in_folder(scratch.dir(), {name}));
  cleave.type("3\n");
  expect_error(cleave, "can't create " + name + ".c00: File name too long");
  EXPECT_EQ(scratch.entries(), (Names{name}));
}

TEST(ManyParts, MoreThanTenThousandPartsRoundTrip) {
  Scratch fallback;
  Mounted memory;
  // Declared after the mount, so it is destroyed before it.
  Scratch scratch = memory.tmpfs_or(fallback, "64m");
  const std::string source = pattern_bytes(10001);
  scratch.write("f", source);
  {
    CleaveProcess cleave(in_folder(scratch.dir(), {"f"}));
    cleave.type("1\n1\n");
    expect_fini(cleave);
  }
  // 10,001 parts of one byte (f.c00 to f.c10000), an empty f.c10001 that marks the end because the
  // last byte fills its part, and the source.
  EXPECT_EQ(scratch.entries().size(), 10003u);
  EXPECT_EQ(scratch.size("f.c10000"), 1u);
  EXPECT_EQ(scratch.size("f.c10001"), 0u);
  ASSERT_EQ(::unlink(scratch.path("f").c_str()), 0);
  CleaveProcess cleave(in_folder(scratch.dir(), {"f.c00"}));
  expect_fini(cleave);
  EXPECT_EQ(scratch.read("f"), source);
}

// The peak resident memory, in KiB, of a split of a file of parts bytes
// into parts of one byte in folder, read from the process (VmHWM) once it
// says fini.
long split_peak_kib(const Scratch& folder, std::size_t parts) {
  folder.write("f", pattern_bytes(parts, 8));
  CleaveProcess cleave(in_folder(folder.dir(), {"f"}));
  cleave.type("1\n1\n");
  cleave.settle(120000);
  EXPECT_TRUE(cleave.output().ends_with("fini\n")) << cleave.output() << cleave.errors();
  std::ifstream status("/proc/" + std::to_string(cleave.pid()) + "/status");
  long peak = -1;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
  EXPECT_GT(peak, 0);
  return peak;
}

// Memory stays flat at any part count: a record of 24 bytes a part, as the
// undo once kept, raises the peak by 3 MiB over 120,000 parts (measured);
// the split may add 1 MiB over a split into 2 parts (measured: about
// 100 KiB).
TEST(ManyParts, ASplitsMemoryDoesNotGrowWithItsPartCount) {
#ifdef CLEAVE_SANITIZED
  GTEST_SKIP() << "AddressSanitizer keeps freed memory aside, so the peak grows with every allocation";
#endif
  if (std::getenv("CLEAVE_UNDER_VALGRIND")) GTEST_SKIP() << "Valgrind's own memory is counted in the peak";
  Scratch few_folder, fallback;
  Mounted memory;
  // A page for each part: 470 MiB of tmpfs.
  Scratch many_folder = memory.tmpfs_or(fallback, "640m");
  const long few = split_peak_kib(few_folder, 2);
  const long many = split_peak_kib(many_folder, 120000);
  EXPECT_LT(many - few, 1024) << "2 parts: " << few << " KiB, 120,000 parts: " << many << " KiB";
}

TEST(LongAnswers, HundredsOfKilobytesOnOneLine) {
  Scratch scratch;
  scratch.write("f", "0123456789");
  CleaveProcess cleave(in_folder(scratch.dir(), {"f"}));
  // After the menu's 1, the huge number and the 4 followed by letters are each asked again; the 4
  // followed by spaces is taken as 4. The question thus appears three times.
  cleave.type("1\n" + std::string(300000, '9') + "\n" + "4" + std::string(300000, 'x') + "\n" + "4" +
              std::string(300000, ' ') + "\n");
  expect_fini(cleave);
  // Ten bytes in parts of 4 give 4, 4 and 2.
  EXPECT_EQ(scratch.size("f.c0002"), 2u);
  const std::string asked = free_choice_text();
  EXPECT_TRUE(cleave.output().ends_with(asked + asked + asked + "fini\n"));
}

}  // namespace
