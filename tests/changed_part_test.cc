// A join whose parts are changed under it, and a join and a split of
// nothing but holes interrupted in the middle, against the built program: the
// join is stopped (SIGSTOP) while it copies a part, the part is changed,
// and the join goes on.
// test-labels: ChangedPart.* serial
// test-labels: InterruptedJoinOfHoles.* serial
// test-labels: InterruptedSplitOfHoles.* serial
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "cleave_process.h"
#include "parts/part_name.h"
#include "run_checks.h"
#include "scratch.h"
#include "work_in_progress.h"

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// The size of the unnamed file the process writes, or -1 when it has none.
long long pending_size(pid_t pid) {
  const std::string file = unnamed_file_of(pid);
  struct stat info {};
  if (file.empty() || ::stat(file.c_str(), &info) != 0) return -1;
  return static_cast<long long>(info.st_size);
}

// Writes length bytes of a pattern at offset at of path, which is made as
// needed and keeps what lies elsewhere (a hole where nothing was).
void write_region(const std::string& path, std::uint64_t at, std::uint64_t length, unsigned seed) {
  const std::string block = pattern_bytes(kMiB, seed);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  for (std::uint64_t done = 0; done < length; done += kMiB)
    ASSERT_EQ(::pwrite(fd, block.data(), kMiB, static_cast<off_t>(at + done)), static_cast<ssize_t>(kMiB));
  ::close(fd);
}

TEST(ChangedPart, WhileJoinedIsRefused) {
  // The first part: 128 MiB of data, a 128 MiB hole, 128 MiB of data; the
  // join is stopped while it writes the first data region.
  constexpr std::uint64_t kRegion = 128 * kMiB;
  enum Change { rewritten_in_place, grown, cut_short_into_its_hole };
  for (Change change : {rewritten_in_place, grown, cut_short_into_its_hole}) {
    SCOPED_TRACE(change);
    Scratch scratch;
    write_region(scratch.path("f.c00"), 0, kRegion, 1);
    write_region(scratch.path("f.c00"), 2 * kRegion, kRegion, 2);
    scratch.write("f.c0001", "the end");
    CleaveProcess join(in_folder(scratch.dir(), {"f.c00"}));
    long long written = -1;
    ASSERT_TRUE(eventually([&] {
      written = pending_size(join.pid());
      return written > 0;
    }));
    ::kill(join.pid(), SIGSTOP);
    written = pending_size(join.pid());
    if (written <= 0 || static_cast<std::uint64_t>(written) >= kRegion)
      GTEST_SKIP() << "the join was not stopped in its first data region";
    if (change == rewritten_in_place) {
      write_region(scratch.path("f.c00"), 2 * kRegion, kRegion, 3);
    } else if (change == grown) {
      int fd = ::open(scratch.path("f.c00").c_str(), O_WRONLY | O_APPEND);
      ASSERT_EQ(::write(fd, "more", 4), 4);
      ::close(fd);
    } else {
      ASSERT_EQ(::truncate(scratch.path("f.c00").c_str(), static_cast<off_t>(kRegion + kRegion / 2)), 0);
    }
    ::kill(join.pid(), SIGCONT);
    expect_error(join, "set damaged: f.c00 changed while it was joined, nothing joined");
    EXPECT_FALSE(scratch.exists("f"));
  }
}

TEST(InterruptedJoinOfHoles, EndsWithoutCopyingTheRest) {
  // 200,000 parts of 16 KiB that hold only holes: the join spends its time
  // on each part's opening and looking at, never on a byte of data.
  constexpr parts::PartIndex kParts = 200000;
  constexpr off_t kPartSize = 16384;
  Scratch scratch;
  for (parts::PartIndex index = 0; index < kParts; ++index) {
    std::string name = scratch.path("f");
    name += parts::part_suffix(index);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, index + 1 < kParts ? kPartSize : 1), 0);
    ::close(fd);
  }
  // The whole join, to know how long the copy of every part takes here.
  std::chrono::steady_clock::duration whole{};
  {
    const auto start = std::chrono::steady_clock::now();
    CleaveProcess join(in_folder(scratch.dir(), {"f.c00"}));
    join.settle(120000);
    whole = std::chrono::steady_clock::now() - start;
    expect_fini(join);
  }
  ASSERT_EQ(::unlink(scratch.path("f").c_str()), 0);
  // Interrupted as soon as it writes, it must end before it could have
  // copied half of the parts. The bound is the whole join's own time on
  // this machine under its load of the moment, not a fixed number: a join
  // that notices the interruption ends within a part or two, one that does
  // not runs on to its end, so half leaves a wide margin either way.
  CleaveProcess join(in_folder(scratch.dir(), {"f.c00"}));
  ASSERT_TRUE(wait_for_unnamed_file(join.pid()));
  const auto interrupted = std::chrono::steady_clock::now();
  ::kill(join.pid(), SIGTERM);
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(whole / 2);
  const int status = join.wait_end(static_cast<int>(limit.count()));
  const auto took = std::chrono::steady_clock::now() - interrupted;
  EXPECT_NE(status, -1) << "still running " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms after SIGTERM; the whole join took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(whole).count() << " ms";
  if (status == -1) join.stop(SIGKILL);
  EXPECT_FALSE(scratch.exists("f"));
}

TEST(InterruptedSplitOfHoles, EndsWithoutMakingTheRestOfTheParts) {
  // 1 GiB of hole cut into 107,375 parts of 10,000 bytes: the split spends
  // its time on making parts, never on a byte of data.
  constexpr std::uint64_t kLength = std::uint64_t{1} << 30;
  constexpr std::uint64_t kPartSize = 10000;
  constexpr parts::PartIndex kParts = kLength / kPartSize + 1;
  Scratch scratch;
  {
    int fd = ::open(scratch.path("f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kLength)), 0);
    ::close(fd);
  }
  const std::string typed = "1\n" + std::to_string(kPartSize) + "\n";
  // The whole split, to know how long making every part takes here; then
  // the set goes again, so that the next split starts from nothing.
  std::chrono::steady_clock::duration whole{};
  {
    const auto start = std::chrono::steady_clock::now();
    CleaveProcess split(in_folder(scratch.dir(), {"f"}));
    split.type(typed);
    split.settle(120000);
    whole = std::chrono::steady_clock::now() - start;
    expect_fini(split);
  }
  for (parts::PartIndex index = 0; index < kParts; ++index)
    ASSERT_EQ(::unlink((scratch.path("f") + parts::part_suffix(index)).c_str()), 0) << index;
  // Interrupted once its first parts are there, it must end before it could
  // have made half of them (the bound as for the join above), and leave none.
  CleaveProcess split(in_folder(scratch.dir(), {"f"}));
  split.type(typed);
  ASSERT_TRUE(wait_for_name(scratch, "f.c0002"));
  const auto interrupted = std::chrono::steady_clock::now();
  ::kill(split.pid(), SIGTERM);
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(whole / 2);
  const int status = split.wait_end(static_cast<int>(limit.count()));
  const auto took = std::chrono::steady_clock::now() - interrupted;
  EXPECT_NE(status, -1) << "still running " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms after SIGTERM; the whole split took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(whole).count() << " ms";
  if (status == -1) split.wait_end(120000);
  EXPECT_FALSE(scratch.exists("f.c0002"));
}

}  // namespace
