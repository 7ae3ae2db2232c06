// An interruption while cleave waits for a pipe that sends nothing more: the
// wait ends, the run is undone, the process goes as the signal says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cleave_process.h"
#include "scratch.h"

namespace {

class PipeInterrupt : public ::testing::TestWithParam<int> {};

TEST_P(PipeInterrupt, EndsTheWaitAndLeavesNoPart) {
  Scratch scratch;
  ASSERT_EQ(::mkfifo(scratch.path("f").c_str(), 0644), 0);
  Launch launch;
  launch.args = {"f"};
  launch.cwd = scratch.dir();
  CleaveProcess cleave(launch);
  cleave.type("2\n");
  // Opened for reading and writing, the FIFO does not wait for cleave, and
  // it stays open: cleave sees no end, only no more data.
  int writer = ::open(scratch.path("f").c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  const std::string some = pattern_bytes(100000);
  ASSERT_EQ(::write(writer, some.data(), some.size()), static_cast<ssize_t>(some.size()));
  // Waits until cleave took every byte, then a little, so that it is waiting.
  int left = 1;
  for (int i = 0; i < 2000 && left > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(::ioctl(writer, FIONREAD, &left), 0);
  }
  ASSERT_EQ(left, 0) << "cleave did not read the pipe";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(cleave.running()) << cleave.errors();

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(cleave.pid(), GetParam()), 0);
  int status = cleave.wait_end(2000);
  const auto waited = std::chrono::steady_clock::now() - sent;
  ::close(writer);
  ASSERT_NE(status, -1) << "still waiting for the pipe two seconds after the signal";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status;
  EXPECT_LT(waited, std::chrono::seconds(2));
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"f"}) << "a part was left";
}

INSTANTIATE_TEST_SUITE_P(Signals, PipeInterrupt, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Interrupt" : "Terminate"; });

}  // namespace
