/*
 * Feeds the line reader from two sources: scripted chunks in memory, which fix how the bytes fall
 * across reads, and a real pipe read through platform::read_input. An empty optional stands for
 * the end of input. A failed read is told from a plain end by failed(), since both make read_line
 * return nothing.
 */
#include "front/line_reader.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"

namespace front {
namespace {

using Lines = std::vector<std::optional<std::string>>;

// Reads until the reader reports the end, and once more to see it stays ended.
Lines all_lines(ConsoleLineReader& reader) {
  Lines lines;
  while (auto line = reader.read_line()) lines.push_back(line);
  // The loop has already used up the first end, so this is a second call past it; a reader that
  // stays ended adds one empty optional, the last entry of an expected list.
  lines.push_back(reader.read_line());
  return lines;
}

// A reader fed by the given chunks, one per read, as a terminal delivers them.
ConsoleLineReader chunked(std::vector<std::string> chunks, std::size_t* reads = nullptr) {
  // One read takes from one chunk at most, and a chunk above capacity is spread over several reads
  // before at moves on. An empty chunk would return 0 and look like the end of input.
  return ConsoleLineReader([chunks, at = std::size_t{0}, reads](char* into, std::size_t capacity) mutable {
    if (reads) ++*reads;
    if (at == chunks.size()) return 0LL;
    std::string& chunk = chunks[at];
    std::size_t n = std::min(capacity, chunk.size());
    std::memcpy(into, chunk.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) ++at;
    return static_cast<long long>(n);
  });
}

// Two cases sit on the 42-byte buffer: 41 letters and a feed fill it exactly, and 100 letters with
// a feed need reads of 42, 42 and 17 bytes.
TEST(LineReader, AssemblesLinesFromChunks) {
  const std::string long_line(100, 'x');
  const struct {
    const char* what;
    std::vector<std::string> chunks;
    Lines lines;
  } cases[] = {
      {"one answer", {"2\n"}, {"2", std::nullopt}},
      {"split across reads", {"12", "34", "5\n"}, {"12345", std::nullopt}},
      {"two in one chunk", {"1\n100\n"}, {"1", "100", std::nullopt}},
      {"empty line", {"\n"}, {"", std::nullopt}},
      {"unfinished last line", {"1\n7"}, {"1", "7", std::nullopt}},
      {"nothing at all", {}, {std::nullopt}},
      {"feed at a chunk's end", {std::string(41, 'a') + "\n", "b\n"}, {std::string(41, 'a'), "b", std::nullopt}},
      {"longer than the buffer", {long_line + "\n"}, {long_line, std::nullopt}},
      {"only the feed is special", {std::string("a\r\0b\n", 5)}, {std::string("a\r\0b", 4), std::nullopt}},
  };
  for (const auto& c : cases) {
    auto reader = chunked(c.chunks);
    EXPECT_EQ(all_lines(reader), c.lines) << c.what;
  }
}

TEST(LineReader, AnswerTypedAheadNeedsNoFurtherRead) {
  std::size_t reads = 0;
  auto reader = chunked({"1\n100\n"}, &reads);
  EXPECT_EQ(reader.read_line(), "1");
  EXPECT_EQ(reader.read_line(), "100");
  EXPECT_EQ(reads, 1u);
}

TEST(LineReader, FailedReadEndsInputAndIsNeverData) {
  bool failed_once = false;
  ConsoleLineReader reader([&](char* into, std::size_t) {
    if (failed_once) return 0LL;
    failed_once = true;
    // A byte is left in the buffer although the read fails, to show that the count decides.
    into[0] = '7';
    return -1LL;
  });
  EXPECT_EQ(reader.read_line(), std::nullopt);
  EXPECT_TRUE(reader.failed());
}

class PipeReader : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override { ::close(fds_[0]); }
  // Closing the write end is what lets the reader see the end of input; TearDown closes just the
  // read end.
  void feed_and_close(const std::string& bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds_[1]);
  }
  ConsoleLineReader reader() {
    return ConsoleLineReader([fd = fds_[0]](char* into, std::size_t n) { return platform::read_input(fd, into, n); });
  }
  int fds_[2] = {-1, -1};
};

TEST_F(PipeReader, ReadsLinesOfAnyLengthUntilTheEnd) {
  const std::string long_line = std::string(300, 'y');
  feed_and_close("3\n" + long_line + "\n\n   42 tail\nunfinished");
  auto lines = reader();
  EXPECT_EQ(all_lines(lines), (Lines{"3", long_line, "", "   42 tail", "unfinished", std::nullopt}));
}

TEST_F(PipeReader, ClosedPipeIsTheEndOfInput) {
  feed_and_close("");
  auto lines = reader();
  EXPECT_EQ(lines.read_line(), std::nullopt);
  EXPECT_FALSE(lines.failed());
}

TEST_F(PipeReader, ReadInterruptedBySignalIsRetried) {
  struct sigaction action {
  }, previous{};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // the blocked read returns EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  // The thread id is taken in the capture, which runs on the test's own thread; inside the body it
  // would name the typist. The first pause gives read_line time to block before the signal comes.
  std::thread typist([this, reader_thread = ::pthread_self()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::pthread_kill(reader_thread, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    feed_and_close("3\n");
  });
  auto lines = reader();
  EXPECT_EQ(lines.read_line(), "3");
  EXPECT_FALSE(lines.failed());
  // Joined before the old handler is restored, so a late signal can't meet SIGUSR1's default
  // action, which ends the process.
  typist.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace front
