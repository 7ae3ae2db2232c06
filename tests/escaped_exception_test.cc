// An exception other than running out of memory that escapes the work (a
// thread that cannot be started throws std::system_error): the entry reports
// it as one error line once the run is undone, and idles as after any
// failure. A binary of its own, because it replaces operator new to throw
// where the test says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "front/entry.h"
#include "platform/workers.h"
#include "scratch.h"

namespace {

using Names = std::vector<std::string>;

// Allocations on the thread that set these up fail with std::system_error:
// the next one, or every one while a file of that name exists.
std::thread::id failing_thread;
bool fail_next = false;
const char* fail_while_exists = nullptr;
// Or: allocations on every other thread (the split's workers) fail while
// that file exists.
bool fail_on_other_threads = false;

bool should_fail() {
  if (fail_on_other_threads)
    return std::this_thread::get_id() != failing_thread && fail_while_exists && ::access(fail_while_exists, F_OK) == 0;
  if (std::this_thread::get_id() != failing_thread) return false;
  if (fail_next) {
    fail_next = false;
    return true;
  }
  return fail_while_exists && ::access(fail_while_exists, F_OK) == 0;
}

}  // namespace

void* operator new(std::size_t size) {
  // The exception's own text is allocated too, and must not fail.
  static thread_local bool throwing = false;
  if (!throwing && should_fail()) {
    throwing = true;
    std::system_error error(EAGAIN, std::generic_category(), "thread");
    throwing = false;
    throw error;
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// GCC sees a delete of what this operator new returned as a mismatch,
// though both sides are malloc's here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

std::string read_all(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

// Runs the entry on name, in scratch's folder, in a child process whose
// answers come from output's "answers" and whose streams go to output's
// "out" and "err". In the child, fail() sets up which allocations fail; in
// this process, feed() is called until the child writes a line, ends or
// twenty seconds pass. A child that ended instead of idling is a failure;
// one that idles is killed.
template <typename Fail, typename Feed>
void run_child(const Scratch& scratch, const Scratch& output, const std::string& name, Fail fail, Feed feed) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int in = ::open(output.path("answers").c_str(), O_RDONLY);
    int out = ::open(output.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(output.path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(scratch.dir().c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    char program[] = "cleave";
    std::string arg = name;
    char* argv[] = {program, arg.data(), nullptr};
    failing_thread = std::this_thread::get_id();
    fail();
    // Whatever escapes ends the process through std::terminate, as from main.
    auto run = [&]() noexcept { return front::guarded_run(2, argv); };
    ::_exit(run() == 1 ? 101 : 100);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = -1;
  for (; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    feed();
    if (read_all(output.path("err")).find('\n') != std::string::npos ||
        read_all(output.path("out")).ends_with("fini\n") || ::waitpid(pid, &status, WNOHANG) == pid)
      break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (status == -1 && ::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  } else {
    ADD_FAILURE() << "ended with status " << status << " instead of idling";
  }
}

// The parts of a split of a pipe are made one after the other on the
// calling thread, so the failure lands in the middle of the work.
TEST(EscapedException, IsOneErrorLineOnceTheRunIsUndone) {
  const std::string name = "a-source-with-a-long-name";
  const struct {
    const char* what;
    bool at_once;         // the first allocation fails
    const char* trigger;  // else every allocation while this part exists
  } cases[] = {
      {"before anything is written", true, nullptr},
      {"in the middle of a split", false, ".c0005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch scratch, output;
    ASSERT_EQ(::mkfifo(scratch.path(name).c_str(), 0644), 0);
    scratch.write(name + ".c0012", "an old part");
    output.write("answers", "1\n4\n");
    const std::string trigger = c.trigger ? scratch.path(name + c.trigger) : "";
    // The source: 40 bytes through the pipe, once the run opens it.
    bool fed = false;
    run_child(
        scratch, output, name,
        [&] {
          fail_next = c.at_once;
          fail_while_exists = c.trigger ? trigger.c_str() : nullptr;
        },
        [&] {
          if (int fifo = fed ? -1 : ::open(scratch.path(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fifo >= 0) {
            EXPECT_EQ(::write(fifo, "0123456789012345678901234567890123456789", 40), 40);
            ::close(fifo);
            fed = true;
          }
        });
    EXPECT_EQ(read_all(output.path("err")), "can't split " + name + ": Resource temporarily unavailable\n");
    EXPECT_EQ(read_all(output.path("out")).find("fini"), std::string::npos);
    EXPECT_EQ(scratch.entries(), (Names{name, name + ".c0012"}));
  }
}

// A worker of a split of a file cannot hand an exception to the entry
// itself: it is carried to the calling thread, so that it too ends as one
// error line after the undo, not through std::terminate.
TEST(EscapedException, FromASplitWorkerIsOneErrorLineToo) {
  if (platform::workers_for_parts(4) < 2) GTEST_SKIP() << "a split of small parts runs one worker here";
  const std::string name = "a-source-with-a-long-name";
  Scratch scratch, output;
  scratch.write(name, "0123456789012345678901234567890123456789");
  output.write("answers", "1\n4\n");
  const std::string trigger = scratch.path(name + ".c0005");
  run_child(
      scratch, output, name,
      [&] {
        fail_on_other_threads = true;
        fail_while_exists = trigger.c_str();
      },
      [] {});
  EXPECT_EQ(read_all(output.path("err")), "can't split " + name + ": Resource temporarily unavailable\n");
  EXPECT_EQ(read_all(output.path("out")).find("fini"), std::string::npos);
  EXPECT_EQ(scratch.entries(), (Names{name}));
}

}  // namespace
