#include "platform/workers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Files = std::map<std::string, std::string>;

struct QuotaCase {
  const char* what;
  const char* cgroups;  // as /proc/self/cgroup
  const char* mounts;   // as /proc/self/mountinfo
  // A path that is not listed reads as "", which stands for a file that cannot be read.
  Files files;
  // Quota over period, rounded up: 150000 / 100000 gives 2 and 50000 / 100000 gives 1. 0 means
  // that no quota applies.
  unsigned processors;
};

const char* const kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
const char* const kV1Mounts =
    "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
    "33 32 0:30 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
    "34 32 0:31 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";

TEST(CpuQuota, IsReadFromTheTightestCgroupOnTheWayUp) {
  // In the container case the mount's root is the cgroup's own path, so /docker/c1 lies at the
  // mount point itself and its quota is looked up directly in /sys/fs/cgroup/cpu.
  const QuotaCase cases[] = {
      {"v2, two processors", "0::/a/b\n", kV2Mount, {{"/sys/fs/cgroup/a/b/cpu.max", "200000 100000\n"}}, 2},
      {"v2, a share rounds up", "0::/a\n", kV2Mount, {{"/sys/fs/cgroup/a/cpu.max", "150000 100000\n"}}, 2},
      {"v2, no limit", "0::/a\n", kV2Mount, {{"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}}, 0},
      {"v2, the parent's limit binds",
       "0::/a/b\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"}},
       1},
      {"v1, cpu beside cpuacct",
       "5:memory:/x\n4:cpu,cpuacct:/x/y\n",
       kV1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/x/y/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/y/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1, a container that mounts its own cgroup as the root",
       "4:cpu:/docker/c1\n",
       "40 23 0:31 /docker/c1 /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "50000\n"}, {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       1},
      {"no cpu controller anywhere", "5:memory:/x\n", kV1Mounts, {}, 0},
  };
  for (const auto& c : cases) {
    auto read = [&](const std::string& path) {
      auto found = c.files.find(path);
      return found == c.files.end() ? std::string() : found->second;
    };
    EXPECT_EQ(cpu_quota_processors(c.cgroups, c.mounts, read), c.processors) << c.what;
  }
}

// A process moved into a real cgroup with a quota of one processor counts
// one usable processor, though its affinity shows all (as root, where the
// cgroup's cpu controller can be written).
TEST(CpuQuota, AProcessUnderAOneProcessorQuotaUsesOne) {
  // With a single processor the answer would be 1 whether or not the quota was read.
  if (usable_processors() < 2) GTEST_SKIP() << "one processor already";
  std::string folder = "/sys/fs/cgroup/cpu/cleave-test-" + std::to_string(::getpid());
  std::string quota = folder + "/cpu.cfs_quota_us";
  bool v2 = false;
  // The v1 hierarchy is tried first; where its folder cannot be made, the v2 one serves if its
  // root lists the cpu controller.
  if (::mkdir(folder.c_str(), 0755) != 0) {
    std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
    std::string word;
    while (controllers >> word) v2 = v2 || word == "cpu";
    folder = "/sys/fs/cgroup/cleave-test-" + std::to_string(::getpid());
    quota = folder + "/cpu.max";
    if (!v2 || ::mkdir(folder.c_str(), 0755) != 0) GTEST_SKIP() << "no cgroup with a cpu controller to write";
  }
  { std::ofstream(quota) << (v2 ? "100000 100000" : "100000"); }
  // A child joins the cgroup, not the test, so the quota does not slow later tests and the folder
  // has no process left in it when rmdir runs.
  pid_t child = ::fork();
  if (child == 0) {
    // The temporary stream is flushed and closed at the end of this statement, so the move is
    // written before the processors are counted. An exit status keeps only 8 bits, hence the cap
    // of 100 on the count.
    std::ofstream(folder + "/cgroup.procs") << ::getpid();
    ::_exit(static_cast<int>(std::min(usable_processors(), 100u)));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::rmdir(folder.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(SplitWorkers, FewForSmallPartsAllUsableForLargeOnes) {
  const unsigned limit = worker_limit();
  // One worker for each 16,384 bytes, at least 2: 1 and 4096 bytes both divide to 0 and are raised
  // to 2, 65536 gives 4, and 15728640 gives 960, which the limit cuts down.
  EXPECT_EQ(workers_for_parts(1), std::min(limit, 2u));
  EXPECT_EQ(workers_for_parts(4096), std::min(limit, 2u));
  EXPECT_EQ(workers_for_parts(15728640), limit);
  EXPECT_LE(workers_for_parts(65536), std::min(limit, 4u));
}

// One writer where the medium serves one write at a time; two on a seeking
// disk only where each part is forced before the first part's name, as the
// flushes reach it while the writers write; elsewhere the page cache and the
// writeback stand between the writers and the disk, and all of them run.
TEST(SplitWorkers, TheMediumBoundsTheWritersOnlyWhereTheirOrderReachesIt) {
  struct Case {
    const char* what;
    unsigned workers, medium_most;
    bool rotational, each_part_forced;
    unsigned writers;
  };
  const Case cases[] = {
      {"a solid-state disk", 15, 0, false, false, 15},
      {"a solid-state disk, every part forced", 15, 0, false, true, 15},
      {"a rotational disk, parts written back by the kernel", 15, 0, true, false, 15},
      {"a rotational disk, every part forced", 15, 0, true, true, 2},
      {"one worker on a rotational disk, every part forced", 1, 0, true, true, 1},
      {"FAT through FUSE", 15, 1, false, true, 1},
      {"FAT through FUSE on a rotational disk", 15, 1, true, true, 1},
      {"a medium taking more than there are workers", 3, 8, false, false, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(writers_for_medium(c.workers, c.medium_most, c.rotational, c.each_part_forced), c.writers) << c.what;
}

// Every worker runs once, on a thread of its own, and the calling thread
// ticks meanwhile.
TEST(RunWorkers, EachWorkerRunsOnceWhileTheCallerTicks) {
  // Plain ints will do: each worker touches only its own element, and they are read after
  // run_workers has joined the threads.
  std::vector<int> runs(8);
  std::atomic<int> ticks{0};
  std::atomic<int> waiting{8};
  run_workers(
      8,
      [&](unsigned worker) {
        ++runs[worker];
        --waiting;
        // Every worker waits for all the others: they run at once.
        while (waiting > 0) std::this_thread::yield();
        // Longer than two of the caller's 100 ms waits, so ticks fall due while the workers sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      },
      [&] { ++ticks; });
  EXPECT_EQ(runs, std::vector<int>(8, 1));
  EXPECT_GE(ticks, 2);
}

}  // namespace
}  // namespace platform
