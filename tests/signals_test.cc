// Signals that reach a large split: one the program was started with
// ignored stays ignored, any other undoes the work and ends the process as
// that signal does.
// test-labels: SignalsDuringSplit.* serial
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cleave_process.h"
#include "parts/part_name.h"
#include "scratch.h"

namespace {

using Names = std::vector<std::string>;
constexpr off_t kMiB = 1 << 20;
constexpr off_t kLength = 600 * kMiB;
constexpr std::uint64_t kPartSize = 1440000;  // the menu's second choice
constexpr parts::PartIndex kLastIndex = kLength / kPartSize;

// A sparse file of length bytes but for a pattern at its start and its end:
// quick to make, seconds to split, and a byte out of place near an edge shows.
void write_large(const std::string& path, off_t length) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::string edge = pattern_bytes(kMiB, 5);
  ASSERT_EQ(::pwrite(fd, edge.data(), edge.size(), 0), kMiB);
  ASSERT_EQ(::pwrite(fd, edge.data(), edge.size(), length - kMiB), kMiB);
  ::close(fd);
}

class SignalsDuringSplit : public ::testing::Test {
 protected:
  void SetUp() override { write_large(scratch.path("f"), kLength); }

  // Starts a split of f by the menu's 1.44 MB with the given signals ignored.
  std::unique_ptr<CleaveProcess> start(std::vector<int> ignored) {
    Launch launch;
    launch.args = {"f"};
    launch.cwd = scratch.dir();
    launch.ignored_signals = std::move(ignored);
    auto cleave = std::make_unique<CleaveProcess>(launch);
    cleave->type("2\n");
    return cleave;
  }
  // Waits, with a deadline, until the split is under way: part 10 has bytes,
  // with some 430 parts still to come.
  bool under_way() {
    const std::string tenth = scratch.path(parts::part_name("f", 10));
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < deadline;) {
      struct stat info {};
      if (::stat(tenth.c_str(), &info) == 0 && info.st_size > 0) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
  static std::string last_part() { return parts::part_name("f", kLastIndex); }

  Scratch scratch;
};

TEST_F(SignalsDuringSplit, IgnoredAtTheStartStaysIgnoredDuringTheWorkAndAfter) {
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    auto cleave = start({sig});
    ASSERT_TRUE(under_way());
    ASSERT_EQ(::kill(cleave->pid(), sig), 0);
    cleave->settle(120000);
    ASSERT_TRUE(cleave->output().ends_with("fini\n")) << cleave->errors();
    EXPECT_EQ(cleave->errors(), "");
    EXPECT_EQ(scratch.size(parts::part_name("f", kLastIndex - 1)), kPartSize);
    EXPECT_EQ(scratch.size(last_part()), static_cast<std::uintmax_t>(kLength % kPartSize));
    EXPECT_EQ(scratch.entries().size(), static_cast<std::size_t>(kLastIndex + 2));
    // Idling after the work, it still ignores the signal.
    ASSERT_EQ(::kill(cleave->pid(), sig), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(cleave->running());
    cleave->stop(SIGKILL);
    for (parts::PartIndex index = 0; index <= kLastIndex; ++index)
      ASSERT_EQ(::unlink(scratch.path(parts::part_name("f", index)).c_str()), 0);
  }
}

TEST_F(SignalsDuringSplit, AnotherSignalStillUndoesTheWorkWhenOneIsIgnored) {
  auto cleave = start({SIGHUP, SIGINT});
  ASSERT_TRUE(under_way());
  int status = cleave->stop(SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(scratch.entries(), (Names{"f"}));
}

TEST_F(SignalsDuringSplit, QuitUndoesTheWorkAndEndsOfQuitWithoutACoreFile) {
  Launch launch;
  launch.args = {"f"};
  launch.cwd = scratch.dir();
  // Core files allowed, so that one written would show.
  launch.core_size_limit = 256 * kMiB;
  CleaveProcess cleave(launch);
  cleave.type("2\n");
  ASSERT_TRUE(under_way());
  int status = cleave.stop(SIGQUIT);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << status;
  EXPECT_FALSE(WCOREDUMP(status));
  EXPECT_EQ(scratch.entries(), (Names{"f"}));
  EXPECT_EQ(scratch.size("f"), static_cast<std::uintmax_t>(kLength));
}

}  // namespace
