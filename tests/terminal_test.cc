// cleave in a real terminal: tmux runs it, the test types with send-keys and
// reads the screen with capture-pane.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "scratch.h"

namespace {

using namespace std::chrono_literals;

std::string command_output(const std::string& command) {
  std::string output;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A progress line shows a rate.
bool is_progress(const std::string& line) { return line.find("/s") != std::string::npos; }

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux is not installed";
    socket_ = "cleave-test-" + std::to_string(::getpid());
  }
  void TearDown() override { std::system((tmux() + " kill-server 2>/dev/null").c_str()); }

  std::string tmux() const { return "tmux -L " + socket_; }
  // Starts cleave on arg in a terminal of the given width, after a line
  // that the clearing must remove.
  void start(const std::string& arg, int columns) {
    std::string command = "echo earlier-line; cd " + scratch.dir() + " && exec " CLEAVE_BINARY " " + arg;
    ASSERT_EQ(
        std::system(
            (tmux() + " new-session -d -s t -x " + std::to_string(columns) + " -y 20 \"" + command + "\"").c_str()),
        0);
  }
  void send(const std::string& keys) { std::system((tmux() + " send-keys -t t " + keys).c_str()); }
  std::string screen() { return command_output(tmux() + " capture-pane -p -t t"); }
  std::string screen_and_history() { return command_output(tmux() + " capture-pane -p -S - -t t"); }
  bool screen_shows(const std::string& text, std::chrono::milliseconds patience = 20s) {
    for (auto waited = 0ms; waited < patience; waited += 20ms) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The distinct progress lines seen until fini shows.
  std::set<std::string> progress_until_fini(int columns) {
    std::set<std::string> seen;
    for (int i = 0; i < 1500; ++i) {
      std::string shown = screen();
      for (const auto& line : lines_of(shown)) {
        if (is_progress(line)) seen.insert(line);
        EXPECT_LT(line.size(), static_cast<std::size_t>(columns)) << line;
      }
      if (shown.find("fini") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    return seen;
  }
  void expect_no_progress_left() {
    for (const auto& line : lines_of(screen())) EXPECT_FALSE(is_progress(line)) << line;
  }

  Scratch scratch;
  std::string socket_;
};

TEST_F(Terminal, SplitShowsTheMenuOnAClearedScreenAndProgressThatGoesAway) {
  constexpr int kColumns = 40;
  ASSERT_EQ(::mkfifo(scratch.path("f").c_str(), 0644), 0);
  start("f", kColumns);
  ASSERT_TRUE(screen_shows("3 -> 15Mo packets"));
  EXPECT_EQ(lines_of(screen()).front(), "1 -> free choice");
  EXPECT_EQ(screen_and_history().find("earlier-line"), std::string::npos);
  send("3 Enter");
  // The source comes slowly through a FIFO, so the work lasts.
  std::thread feeder([&] {
    int fd = ::open(scratch.path("f").c_str(), O_WRONLY);
    std::string megabyte(1 << 20, 'x');
    for (int i = 0; i < 100; ++i) {
      if (::write(fd, megabyte.data(), megabyte.size()) < 0) break;
      std::this_thread::sleep_for(25ms);
    }
    ::close(fd);
  });
  auto seen = progress_until_fini(kColumns);
  feeder.join();
  ASSERT_TRUE(screen_shows("fini"));
  EXPECT_GE(seen.size(), 2u) << "the progress line did not appear and change";
  for (const auto& line : seen) EXPECT_EQ(line.find('%'), std::string::npos) << "a FIFO has no known size";
  expect_no_progress_left();
  EXPECT_EQ(screen_and_history().find("earlier-line"), std::string::npos);
}

TEST_F(Terminal, JoinShowsProgressThatGoesAway) {
  constexpr int kColumns = 80;
  // Sixteen parts of 128 MiB of data, the first copied in the kernel to the
  // others: quick to make, a second or more to join. (Sparse parts would join
  // at once: their holes are not copied.)
  scratch.write("f.c00", std::string(128 << 20, 'x'));
  for (int index = 1; index < 16; ++index) {
    char name[16];
    std::snprintf(name, sizeof name, "f.c%04d", index);
    std::filesystem::copy_file(scratch.path("f.c00"), scratch.path(name));
  }
  start("f.c00", kColumns);
  auto seen = progress_until_fini(kColumns);
  ASSERT_TRUE(screen_shows("fini"));
  EXPECT_GE(seen.size(), 2u) << "the progress line did not appear and change";
  for (const auto& line : seen) EXPECT_NE(line.find('%'), std::string::npos) << line;
  expect_no_progress_left();
}

}  // namespace
