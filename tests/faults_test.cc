// Faults provoked for real against the built program: a full disk, an
// interruption in the middle of large work, names nobody expects, sets of
// many parts and answers of any length.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "cleave_process.h"
#include "parts/part_name.h"
#include "scratch.h"

namespace {

using Names = std::vector<std::string>;
constexpr off_t kMiB = 1 << 20;

Launch in_folder(const std::string& folder, std::vector<std::string> args) {
  Launch launch;
  launch.args = std::move(args);
  launch.cwd = folder;
  return launch;
}

// Expects the run to fail with error, write no fini and idle until stopped.
void expect_error(CleaveProcess& cleave, const std::string& error) {
  cleave.settle();
  EXPECT_EQ(cleave.errors(), error + "\n");
  EXPECT_EQ(cleave.output().find("fini"), std::string::npos);
  EXPECT_TRUE(cleave.running());
  cleave.stop();
}

void expect_fini(CleaveProcess& cleave) {
  cleave.settle(120000);
  EXPECT_TRUE(cleave.output().ends_with("fini\n")) << cleave.errors();
  EXPECT_TRUE(cleave.running());
  cleave.stop();
}

// A file of length bytes, sparse but for a pattern at its start and its end,
// so that it is quick to make and a change anywhere near its edges shows.
void write_large(const std::string& path, off_t length, unsigned seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::string edge = pattern_bytes(kMiB, seed);
  ASSERT_EQ(::pwrite(fd, edge.data(), edge.size(), 0), kMiB);
  ASSERT_EQ(::pwrite(fd, edge.data(), edge.size(), length - kMiB), kMiB);
  ::close(fd);
}

// length bytes of the file at path from offset on.
std::string read_range(const std::string& path, off_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  ssize_t n = ::pread(fd, bytes.data(), length, offset);
  ::close(fd);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

// The one entry whose name holds text, or "" when there is none.
std::string entry_with(const Scratch& scratch, const std::string& text) {
  for (const auto& name : scratch.entries())
    if (name.find(text) != std::string::npos) return name;
  return "";
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    disk_ = scratch_.path("disk");
    ASSERT_EQ(::mkdir(disk_.c_str(), 0755), 0);
    if (std::system(("mount -t tmpfs -o size=4m cleave-test " + disk_ + " 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) std::system(("umount " + disk_).c_str());
  }
  Scratch scratch_;
  std::string disk_;
  bool mounted_ = false;
};

TEST_F(FullDisk, SplitLeavesNoPartAndTheSourceIntact) {
  Scratch disk(disk_);
  const std::string source = pattern_bytes(3000000);
  disk.write("f", source);
  CleaveProcess cleave(in_folder(disk.dir(), {"f"}));
  cleave.type("2\n");
  expect_error(cleave, "can't write f.c00: No space left on device");
  EXPECT_EQ(disk.entries(), (Names{"f"}));
  EXPECT_EQ(disk.read("f"), source);
}

TEST_F(FullDisk, JoinKeepsTheOldFileAndLeavesNoTemporaryFile) {
  Scratch disk(disk_);
  disk.write("f.c00", pattern_bytes(1200000, 1));
  disk.write("f.c0001", pattern_bytes(1200000, 2));
  disk.write("f", "the old f");
  CleaveProcess cleave(in_folder(disk.dir(), {"f.c00"}));
  expect_error(cleave, "can't write f: No space left on device");
  EXPECT_EQ(disk.entries(), (Names{"f", "f.c00", "f.c0001"}));
  EXPECT_EQ(disk.read("f"), "the old f");
}

// Large work, interrupted once it is well under way.
class InterruptedLarge : public ::testing::TestWithParam<int> {
 protected:
  static constexpr off_t kLength = 600 * kMiB;
  // Waits until the file whose name holds text has grown past bytes.
  bool grows_past(const std::string& text, off_t bytes) {
    for (int i = 0; i < 20000; ++i) {
      std::string name = entry_with(scratch, text);
      struct stat info {};
      if (!name.empty() && ::stat(scratch.path(name).c_str(), &info) == 0 && info.st_size > bytes) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
  void make_set() {
    for (parts::PartIndex index = 0; index < 30; ++index)
      write_large(scratch.path("f" + parts::part_suffix(index)), 20 * kMiB, index);
  }
  Scratch scratch;
};

TEST_P(InterruptedLarge, SplitLeavesNoPartAndTheSourceIntact) {
  write_large(scratch.path("f"), kLength, 9);
  const std::string head = read_range(scratch.path("f"), 0, kMiB);
  const std::string tail = read_range(scratch.path("f"), kLength - kMiB, kMiB);
  CleaveProcess cleave(in_folder(scratch.dir(), {"f"}));
  cleave.type("2\n");
  ASSERT_TRUE(grows_past(".c0010", 1000));
  int status = cleave.stop(GetParam());
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status;
  EXPECT_EQ(scratch.entries(), (Names{"f"}));
  EXPECT_EQ(scratch.size("f"), static_cast<std::uintmax_t>(kLength));
  EXPECT_EQ(read_range(scratch.path("f"), 0, kMiB), head);
  EXPECT_EQ(read_range(scratch.path("f"), kLength - kMiB, kMiB), tail);
}

TEST_P(InterruptedLarge, JoinKeepsTheOldFileAndLeavesNoTemporaryFile) {
  make_set();
  scratch.write("f", "the old f");
  CleaveProcess cleave(in_folder(scratch.dir(), {"f.c00"}));
  ASSERT_TRUE(grows_past(".cleave-partial-", 64 * kMiB));
  int status = cleave.stop(GetParam());
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status;
  EXPECT_EQ(entry_with(scratch, ".cleave-partial-"), "");
  EXPECT_EQ(scratch.read("f"), "the old f");
  EXPECT_EQ(scratch.entries().size(), 31u);
}

INSTANTIATE_TEST_SUITE_P(BySignal, InterruptedLarge, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(KilledJoin, LeavesOneTemporaryFileThatLooksLikeNoPart) {
  Scratch scratch;
  for (parts::PartIndex index = 0; index < 30; ++index)
    write_large(scratch.path("f" + parts::part_suffix(index)), 20 * kMiB, index);
  scratch.write("f", "the old f");
  CleaveProcess cleave(in_folder(scratch.dir(), {"f.c00"}));
  std::string temporary;
  for (int i = 0; i < 20000 && temporary.empty(); ++i) {
    temporary = entry_with(scratch, ".cleave-partial-");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_FALSE(temporary.empty());
  cleave.stop(SIGKILL);
  EXPECT_EQ(scratch.read("f"), "the old f");
  EXPECT_EQ(scratch.entries().size(), 32u);
  EXPECT_EQ(temporary.rfind("f.cleave-partial-", 0), 0u) << temporary;
  EXPECT_FALSE(parts::is_first_part(temporary));
  EXPECT_FALSE(parts::part_index("f", temporary));
}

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
    EXPECT_EQ(scratch.size(name + ".c0001"), 1060000u);
    ASSERT_EQ(::unlink(scratch.path(name).c_str()), 0);
    CleaveProcess cleave(in_folder(scratch.dir(), {name + ".c00"}));
    expect_fini(cleave);
    EXPECT_EQ(scratch.read(name), source) << name;
    EXPECT_EQ(scratch.entries().size(), 3u);
  }
}

TEST(Names, TooLongForItsPartsIsAnErrorAndLeavesNothing) {
  Scratch scratch;
  const std::string name(252, 'n');  // fits, but name.c00 does not
  scratch.write(name, "0123456789");
  CleaveProcess cleave(in_folder(scratch.dir(), {name}));
  cleave.type("3\n");
  expect_error(cleave, "can't create " + name + ".c00: File name too long");
  EXPECT_EQ(scratch.entries(), (Names{name}));
}

TEST(ManyParts, MoreThanTenThousandPartsRoundTrip) {
  Scratch scratch;
  const std::string source = pattern_bytes(10001);
  scratch.write("f", source);
  {
    CleaveProcess cleave(in_folder(scratch.dir(), {"f"}));
    cleave.type("1\n1\n");
    expect_fini(cleave);
  }
  EXPECT_EQ(scratch.entries().size(), 10003u);
  EXPECT_EQ(scratch.size("f.c10000"), 1u);
  EXPECT_EQ(scratch.size("f.c10001"), 0u);
  ASSERT_EQ(::unlink(scratch.path("f").c_str()), 0);
  CleaveProcess cleave(in_folder(scratch.dir(), {"f.c00"}));
  expect_fini(cleave);
  EXPECT_EQ(scratch.read("f"), source);
}

TEST(LongAnswers, HundredsOfKilobytesOnOneLine) {
  Scratch scratch;
  scratch.write("f", "0123456789");
  CleaveProcess cleave(in_folder(scratch.dir(), {"f"}));
  cleave.type("1\n" + std::string(300000, '9') + "\n" + "4" + std::string(300000, 'x') + "\n" + "4" +
              std::string(300000, ' ') + "\n");
  expect_fini(cleave);
  EXPECT_EQ(scratch.size("f.c0002"), 2u);
  const std::string asked = "how many bytes do you want per file ?\n# ";
  EXPECT_TRUE(cleave.output().ends_with(asked + asked + asked + "fini\n"));
}

}  // namespace
