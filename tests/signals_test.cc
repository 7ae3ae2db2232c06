// Signals that reach a split: any signal the program was not started with
// ignored undoes the work, wherever it lands, and ends the process as that
// signal does, without a core file; one it was started with ignored stays
// ignored. A signal that lands once every byte is copied, before the result
// has its name, undoes the run as well.
// test-labels: *InterruptedSplit.*/Large* serial
// test-labels: SignalsDuringSplit.* serial
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "cleave_process.h"
#include "parts/part_name.h"
#include "run_checks.h"
#include "scratch.h"
#include "work_in_progress.h"

namespace {

constexpr off_t kMiB = 1 << 20;
constexpr std::uint64_t kPartSize = 1440000;  // the menu's second choice

// Where the signal finds the split.
enum class Work {
  // A FIFO that sent two parts and some, and stays open: the split waits in
  // its third part for bytes that do not come.
  waiting_pipe,
  // 256 MiB of dense data, the split stopped (SIGSTOP) once its second part
  // exists and before its first has a name, however fast the machine is.
  large_file,
};

struct Interruption {
  const char* name;
  Work work;
  int sig;
  std::vector<int> ignored;  // signals the program is started with ignored
};

const Interruption kInterruptions[] = {
    {"Pipe_INT", Work::waiting_pipe, SIGINT, {}},
    {"Pipe_TERM", Work::waiting_pipe, SIGTERM, {}},
    {"Pipe_HUP", Work::waiting_pipe, SIGHUP, {}},
    {"Pipe_QUIT", Work::waiting_pipe, SIGQUIT, {}},
    {"Large_INT", Work::large_file, SIGINT, {}},
    {"Large_TERM", Work::large_file, SIGTERM, {}},
    {"Large_HUP", Work::large_file, SIGHUP, {}},
    {"Large_QUIT", Work::large_file, SIGQUIT, {}},
    {"Large_TERMWithHupAndIntIgnored", Work::large_file, SIGTERM, {SIGHUP, SIGINT}},
};

void PrintTo(const Interruption& c, std::ostream* out) { *out << c.name; }

class InterruptedSplit : public ::testing::TestWithParam<Interruption> {
 protected:
  CleaveProcess start() {
    Launch launch = in_folder(scratch.dir(), {"f"});
    launch.ignored_signals = GetParam().ignored;
    launch.core_size_limit = 256 * kMiB;  // core files allowed, so that one written would show
    return CleaveProcess(launch);
  }
  Scratch scratch;
};

TEST_P(InterruptedSplit, LeavesNoPartAndTheSourceAsItWas) {
  const Interruption& c = GetParam();
  Names after;
  int writer = -1;
  if (c.work == Work::waiting_pipe) {
    ASSERT_EQ(::mkfifo(scratch.path("f").c_str(), 0644), 0);
    scratch.write("f.c0001", "from an earlier split");
    after = {"f"};
  } else {
    write_dense(scratch.path("f"), 256 * kMiB, 9);
    ASSERT_EQ(std::system(("cp " + scratch.path("f") + " " + scratch.path("original")).c_str()), 0);
    scratch.write("f.c00", "an old first part");
    after = {"f", "original"};
  }
  CleaveProcess cleave = start();
  cleave.type("2\n");

  if (c.work == Work::waiting_pipe) {
    // Opened for reading and writing, the FIFO does not wait for cleave, and
    // it stays open: cleave sees no end, only no more data.
    writer = ::open(scratch.path("f").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    const std::string bytes = pattern_bytes(2 * kPartSize + 120000, 4);
    std::size_t sent = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         sent < bytes.size() && std::chrono::steady_clock::now() < deadline;) {
      ssize_t n = ::write(writer, bytes.data() + sent, bytes.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
      pollfd room{writer, POLLOUT, 0};
      ::poll(&room, 1, 50);
    }
    ASSERT_EQ(sent, bytes.size()) << "cleave did not read the pipe";
    // Every byte taken, the third part begun: then a little, so that it waits.
    int left = 1;
    for (int i = 0; i < 4000 && left > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(::ioctl(writer, FIONREAD, &left), 0);
    }
    ASSERT_EQ(left, 0) << "cleave did not read the pipe";
    ASSERT_TRUE(wait_for_name(scratch, "f.c0002"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(cleave.running()) << cleave.errors();
    ASSERT_EQ(::kill(cleave.pid(), c.sig), 0);
  } else {
    ASSERT_TRUE(wait_for_bytes(scratch, "f.c0001"));
    ::kill(cleave.pid(), SIGSTOP);
    if (scratch.exists("f.c00")) GTEST_SKIP() << "the split ended before it could be stopped";
    ASSERT_EQ(::kill(cleave.pid(), c.sig), 0);
    ::kill(cleave.pid(), SIGCONT);
  }

  // The wait for input, or the copy, ends at once.
  const auto sent = std::chrono::steady_clock::now();
  int status = cleave.wait_end(20000);
  const auto waited = std::chrono::steady_clock::now() - sent;
  if (writer >= 0) ::close(writer);
  ASSERT_NE(status, -1) << "still running twenty seconds after the signal";
  if (c.work == Work::waiting_pipe) {
    EXPECT_LT(waited, std::chrono::seconds(2)) << "the wait for the pipe went on";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
  EXPECT_FALSE(WCOREDUMP(status));
  // A pipe is told nothing of the undo a terminal hears of: the menu alone.
  EXPECT_EQ(cleave.output(), menu_text());
  EXPECT_EQ(cleave.errors(), "");
  EXPECT_EQ(scratch.entries(), after);
  if (c.work == Work::large_file) {
    EXPECT_TRUE(same_bytes(scratch.path("f"), scratch.path("original")));
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedSplit, ::testing::ValuesIn(kInterruptions),
                         [](const auto& info) { return std::string(info.param.name); });

// strace delivers a signal to the program as a descriptor closes that is
// let go once every byte is in and before anything has its name: a join's
// hold on the file it replaces, a split's last part. Then only the look at
// interruptions after the work can undo the run. (The signal reaches
// whichever thread closes; only the main thread takes it.)
TEST(InterruptedAfterTheWork, UndoesTheRunAsAnInterruptionDuringIt) {
  if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
  if (std::getenv("CLEAVE_UNDER_VALGRIND")) GTEST_SKIP() << "Valgrind and strace do not trace one process together";
  const struct {
    const char* what;
    std::string arg;
    std::string closed;  // the signal comes as its descriptor closes (named in full:
                         // strace knows a descriptor by its whole path)
    Names before;        // what the folder holds, before and after
  } cases[] = {
      {"a join", "f.c00", "f", {"f", "f.c00", "f.c0001"}},
      {"a split of a pipe", "f", "f.c0002", {"f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch scratch;
    std::thread feeder;
    if (c.arg == "f") {
      ASSERT_EQ(::mkfifo(scratch.path("f").c_str(), 0644), 0);
      // Ten bytes, then the end: parts of 4, 4 and 2.
      feeder = std::thread([&] {
        int fd = ::open(scratch.path("f").c_str(), O_WRONLY);
        if (fd < 0) return;
        if (::write(fd, "0123456789", 10) != 10) ADD_FAILURE() << "could not feed the pipe";
        ::close(fd);
      });
    } else {
      scratch.write("f.c00", "0123");
      scratch.write("f.c0001", "45");
      scratch.write("f", "the old f");
    }
    Launch launch = in_folder(scratch.dir(), {c.arg});
    launch.runner = {"strace",
                     "-f",
                     "-qq",
                     "-o",
                     "/dev/null",
                     "-P",
                     scratch.path(c.closed),
                     "-e",
                     "trace=close",
                     "-e",
                     "inject=close:signal=SIGTERM"};
    CleaveProcess cleave(launch);
    cleave.type("1\n4\n");
    int status = cleave.wait_end(20000);
    if (feeder.joinable()) feeder.join();
    // strace ends as the program did.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << cleave.errors();
    EXPECT_EQ(cleave.output().find("fini"), std::string::npos);
    EXPECT_EQ(scratch.entries(), c.before);
    if (c.arg == "f.c00") {
      EXPECT_EQ(scratch.read("f"), "the old f");
    }
  }
}

// A sparse file: quick to make, seconds to split.
constexpr off_t kLength = 600 * kMiB;
constexpr parts::PartIndex kLastIndex = kLength / kPartSize;

class SignalsDuringSplit : public ::testing::Test {
 protected:
  void SetUp() override {
    int fd = ::open(scratch.path("f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string edge = pattern_bytes(kMiB, 5);
    ASSERT_EQ(::pwrite(fd, edge.data(), edge.size(), 0), kMiB);
    ASSERT_EQ(::pwrite(fd, edge.data(), edge.size(), kLength - kMiB), kMiB);
    ::close(fd);
  }
  // Waits, with a deadline, until the split is under way: part 10 has bytes,
  // with some 430 parts still to come.
  bool under_way() {
    const std::string tenth = scratch.path(parts::part_name("f", 10));
    return eventually([&] {
      struct stat info {};
      return ::stat(tenth.c_str(), &info) == 0 && info.st_size > 0;
    });
  }
  static std::string last_part() { return parts::part_name("f", kLastIndex); }

  Scratch scratch;
};

TEST_F(SignalsDuringSplit, IgnoredAtTheStartStaysIgnoredDuringTheWorkAndAfter) {
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    Launch launch = in_folder(scratch.dir(), {"f"});
    launch.ignored_signals = {sig};
    CleaveProcess cleave(launch);
    cleave.type("2\n");
    ASSERT_TRUE(under_way());
    ASSERT_EQ(::kill(cleave.pid(), sig), 0);
    cleave.settle(120000);
    ASSERT_TRUE(cleave.output().ends_with("fini\n")) << cleave.errors();
    EXPECT_EQ(cleave.errors(), "");
    EXPECT_EQ(scratch.size(parts::part_name("f", kLastIndex - 1)), kPartSize);
    EXPECT_EQ(scratch.size(last_part()), static_cast<std::uintmax_t>(kLength % kPartSize));
    EXPECT_EQ(scratch.entries().size(), static_cast<std::size_t>(kLastIndex + 2));
    // Idling after the work, it still ignores the signal.
    ASSERT_EQ(::kill(cleave.pid(), sig), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(cleave.running());
    cleave.stop(SIGKILL);
    for (parts::PartIndex index = 0; index <= kLastIndex; ++index)
      ASSERT_EQ(::unlink(scratch.path(parts::part_name("f", index)).c_str()), 0);
  }
}

}  // namespace
