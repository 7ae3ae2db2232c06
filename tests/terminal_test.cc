// cleave in a real terminal: tmux runs it, the test types with send-keys and
// reads the screen with capture-pane.
// test-labels: Terminal.JoinShowsProgressThatGoesAway serial terminal
// test-labels: Terminal.AnInterruptedJoinSaysItRemovedThePartlyJoinedFile serial terminal
// test-labels: Terminal.* terminal
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "parts/part_name.h"
#include "run_checks.h"
#include "scratch.h"
#include "work_in_progress.h"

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
  void TearDown() override {
    // Fails only when the server is gone already, which is the same end.
    [[maybe_unused]] int ignored = std::system((tmux() + " kill-server 2>/dev/null").c_str());
  }

  // tmux runs a pane's command with the user's shell, which for an account
  // without a login (/usr/sbin/nologin) runs nothing: /bin/sh always.
  std::string tmux() const { return "SHELL=/bin/sh tmux -L " + socket_; }
  // Ends this terminal; the next start() opens one on a server of its own,
  // so that it never meets the one still on its way out.
  void next_terminal() {
    ASSERT_EQ(std::system((tmux() + " kill-server").c_str()), 0);
    socket_ += "+";
  }
  // Starts cleave on arg in a terminal of the given width, after a line
  // that the clearing must remove. The pane's shell runs it as its child
  // rather than in its place: tmux resumes a pane's own process at once when
  // it stops, and the join test stops cleave to look at the screen.
  // A runner (such as strace and its options) goes before the program.
  void start(const std::string& arg, int columns, const std::string& runner = "") {
    std::string command =
        "echo earlier-line; cd " + scratch.dir() + " && " + runner + " " CLEAVE_BINARY " " + arg + "; exit";
    ASSERT_EQ(
        std::system(
            (tmux() + " new-session -d -s t -x " + std::to_string(columns) + " -y 20 \"" + command + "\"").c_str()),
        0);
  }
  void send(const std::string& keys) {
    EXPECT_EQ(std::system((tmux() + " send-keys -t t " + keys).c_str()), 0) << keys;
  }
  std::string screen() { return command_output(tmux() + " capture-pane -p -t t"); }
  std::string screen_and_history() { return command_output(tmux() + " capture-pane -p -S - -t t"); }
  // Each look starts a shell and a tmux client: every 50 ms, not as often as
  // possible, so that side by side with other tests the looks do not take
  // the processors from the program they wait for.
  bool screen_shows(const std::string& text, std::chrono::milliseconds patience = 20s) {
    for (auto deadline = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < deadline;) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The screen once tmux has drawn all that was written: two looks alike.
  std::string settled_screen() {
    std::string shown = screen();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(20ms);
      std::string again = screen();
      if (again == shown) break;
      shown = again;
    }
    return shown;
  }
  // Notes the progress lines of shown in seen, and checks that each line fits.
  static bool look(const std::string& shown, int columns, std::set<std::string>& seen) {
    for (const auto& line : lines_of(shown)) {
      if (is_progress(line)) seen.insert(line);
      EXPECT_LT(line.size(), static_cast<std::size_t>(columns)) << line;
    }
    return shown.find("fini") != std::string::npos;
  }
  // cleave's process: the pane shell's child.
  pid_t program() {
    std::string shell = command_output(tmux() + " display-message -p -t t '#{pane_pid}'");
    return child_of(std::stoi(shell));
  }
  // The first child of parent, once it has one; 0 after 20 seconds.
  static pid_t child_of(pid_t parent) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
      pid_t child = 0;
      if (children >> child) return child;
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  }

  // The lines of the settled screen down to the last one that shows
  // something; tmux leaves off the spaces that end a line ("# " reads "#").
  std::vector<std::string> shown_lines() {
    auto lines = lines_of(settled_screen());
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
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
  const std::vector<std::string> menu = lines_of(menu_text());
  ASSERT_TRUE(screen_shows(menu[2]));
  EXPECT_EQ(lines_of(screen()).front(), menu[0]);
  EXPECT_EQ(screen_and_history().find("earlier-line"), std::string::npos);
  send("3 Enter");
  // The source comes slowly through a FIFO, and keeps coming until the
  // progress line has been seen to change, however slow the looks are.
  std::atomic<bool> enough = false;
  std::thread feeder([&] {
    int fd = ::open(scratch.path("f").c_str(), O_WRONLY);
    std::string chunk(256 << 10, 'x');
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         !enough && std::chrono::steady_clock::now() < deadline;) {
      if (::write(fd, chunk.data(), chunk.size()) < 0) break;
      std::this_thread::sleep_for(25ms);
    }
    ::close(fd);
  });
  std::set<std::string> seen;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       seen.size() < 2 && std::chrono::steady_clock::now() < deadline;) {
    if (look(screen(), kColumns, seen)) break;
    std::this_thread::sleep_for(20ms);
  }
  enough = true;
  feeder.join();
  ASSERT_TRUE(screen_shows("fini"));
  EXPECT_GE(seen.size(), 2u) << "the progress line did not appear and change";
  for (const auto& line : seen) {
    EXPECT_NE(line.find("  part "), std::string::npos) << line;
    EXPECT_EQ(line.find(" of "), std::string::npos) << "a FIFO has no known size or count: " << line;
    EXPECT_EQ(line.find('%'), std::string::npos) << "a FIFO has no known size: " << line;
    EXPECT_EQ(line.find(" left"), std::string::npos) << "a FIFO has no known size: " << line;
  }
  expect_no_progress_left();
  EXPECT_EQ(screen_and_history().find("earlier-line"), std::string::npos);
}

TEST_F(Terminal, QuestionsShowTheFileItsSizeAndThePartsOfEachChoice) {
  const std::string summary = "f: 2.9 MiB (3,000,000 bytes); 2 makes 3 parts, 3 makes 1 part";
  scratch.write("f", std::string(3000000, 'x'));
  start("f", 80);
  const std::vector<std::string> menu = lines_of(menu_text()), question = lines_of(free_choice_text());
  ASSERT_TRUE(screen_shows(menu[2]));
  auto lines = lines_of(settled_screen());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], summary);
  EXPECT_EQ(lines[1], menu[0]);
  send("1 Enter");
  ASSERT_TRUE(screen_shows(question[0]));
  lines = lines_of(settled_screen());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], summary);
  EXPECT_EQ(lines[1], question[0]);
  send("1000000 Enter");
  ASSERT_TRUE(screen_shows("fini"));
  EXPECT_EQ(scratch.size("f.c0002"), 1000000u);
}

TEST_F(Terminal, JoinShowsProgressThatGoesAway) {
  constexpr int kColumns = 80;
  // Dense parts, as the copy skips holes: 16 of 64 MiB and a short last one.
  for (int index = 0; index <= 16; ++index) {
    write_dense(scratch.path(parts::part_name("f", static_cast<parts::PartIndex>(index))),
                index < 16 ? 64 << 20 : 1 << 20, static_cast<unsigned>(index));
  }
  // The join works in slices of 40 ms and the screen is looked at while it
  // is stopped, so it cannot end between two looks however long a look
  // takes. A busy machine may still let one slice run to the end: the join
  // is run again, until the progress line was seen to change.
  constexpr int kAttempts = 5;
  std::set<std::string> seen;
  for (int attempt = 0; attempt < kAttempts && seen.size() < 2; ++attempt) {
    if (attempt > 0) {
      [[maybe_unused]] int ignored = std::system((tmux() + " kill-server 2>/dev/null").c_str());
      ASSERT_EQ(std::remove(scratch.path("f").c_str()), 0);
    }
    seen.clear();
    start("f.c00", kColumns);
    pid_t pid = program();
    ASSERT_GT(pid, 0);
    // First held past the half second after which progress shows.
    bool done = false;
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    std::this_thread::sleep_for(600ms);
    ::kill(pid, SIGCONT);
    for (auto deadline = std::chrono::steady_clock::now() + 120s;
         !done && seen.size() < 2 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(40ms);
      ASSERT_EQ(::kill(pid, SIGSTOP), 0);
      for (char state; (state = process_state(pid)) != 'T' && state != 'Z' && state != '?';)
        std::this_thread::sleep_for(1ms);
      done = look(settled_screen(), kColumns, seen);
      std::this_thread::sleep_for(110ms);  // past the 100 ms between two redraws
      ::kill(pid, SIGCONT);
    }
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(screen_shows("fini", 120s));
  }
  EXPECT_GE(seen.size(), 2u) << "the progress line did not appear and change";
  // The total is known, and so, at the rate so far, the time left.
  for (const auto& line : seen) {
    EXPECT_NE(line.find('%'), std::string::npos) << line;
    EXPECT_NE(line.find(" left"), std::string::npos) << line;
    // And the count of parts, the one being read counted from 1.
    EXPECT_TRUE(line.ends_with(" of 17")) << line;
    EXPECT_EQ(line.find("part 0 "), std::string::npos) << line;
  }
  expect_no_progress_left();
}

TEST_F(Terminal, AnAnswerNotTakenIsToldUnderTheQuestionAskedAgain) {
  scratch.write("f", std::string(3000000, 'x'));
  const std::vector<std::string> menu = lines_of(menu_text()), question = lines_of(free_choice_text());
  const std::string at_menu = "type 1, 2 or 3";
  const std::string at_size = "a whole number of bytes, from 1 up, without units or separators (15728640)";
  const struct {
    std::vector<std::string> before;  // answers taken first
    std::string answer;
    std::vector<std::string> shown;  // the screen's lines below the line about the file
  } cases[] = {
      {{}, "4", {menu[0], menu[1], menu[2], at_menu, "#"}},
      {{}, "abc", {menu[0], menu[1], menu[2], at_menu, "#"}},
      {{}, "", {menu[0], menu[1], menu[2], at_menu, "#"}},
      {{}, "15M", {menu[0], menu[1], menu[2], at_menu, "#"}},
      // The free choice starts without the menu's note, and gives its own.
      {{"x"}, "1", {question[0], "#"}},
      {{"1"}, "15M", {question[0], at_size, "#"}},
      {{"1"}, "0", {question[0], at_size, "#"}},
      {{"1"}, "1,440,000", {question[0], at_size, "#"}},
  };
  for (const auto& c : cases) {
    start("f", 100);
    ASSERT_TRUE(screen_shows(menu[2]));
    // Each answer typed once the screen shows its question: typed ahead, the
    // clearing for the next question could come before tmux drew the answer.
    for (const auto& earlier : c.before) {
      send(earlier + " Enter");
      ASSERT_TRUE(screen_shows(earlier == "1" ? question[0] : at_menu)) << earlier;
    }
    send(c.answer.empty() ? "Enter" : c.answer + " Enter");
    ASSERT_TRUE(screen_shows(c.shown[c.shown.size() - 2])) << c.answer;
    auto lines = shown_lines();
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.shown) << "answer " << c.answer;
    next_terminal();
  }
  // After the notes, an answer that is taken splits.
  start("f", 100);
  ASSERT_TRUE(screen_shows(menu[2]));
  send("1 Enter");
  ASSERT_TRUE(screen_shows(question[0]));
  send("1M Enter");
  ASSERT_TRUE(screen_shows(at_size));
  send("1000000 Enter");
  ASSERT_TRUE(screen_shows("fini"));
  EXPECT_EQ(scratch.size("f.c0002"), 1000000u);
}

TEST_F(Terminal, ALaterPartOfASetSaysWhichPartToGiveToJoinIt) {
  scratch.write("my report.pdf.c00", std::string(2000, 'a'));
  scratch.write("my report.pdf.c0001", std::string(1000, 'b'));
  scratch.write("lone.c0003", "c");
  const std::vector<std::string> menu = lines_of(menu_text());
  start("'my report.pdf.c0001'", 100);
  ASSERT_TRUE(screen_shows(menu[2]));
  auto lines = lines_of(settled_screen());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "my report.pdf.c0001: 1,000 bytes; 2 makes 1 part, 3 makes 1 part");
  EXPECT_EQ(lines[1], "my report.pdf.c0001 is part 2 of a set: to join it, give my report.pdf.c00");
  EXPECT_EQ(lines[2], menu[0]) << "the menu still follows";
  send("2 Enter");
  ASSERT_TRUE(screen_shows("fini"));
  EXPECT_EQ(scratch.size("my report.pdf.c0001.c00"), 1000u);
  // Without the first part beside it, a name like a part's is a file like any other.
  next_terminal();
  start("lone.c0003", 100);
  ASSERT_TRUE(screen_shows(menu[2]));
  lines = lines_of(settled_screen());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "lone.c0003: 1 byte; 2 makes 1 part, 3 makes 1 part");
  EXPECT_EQ(lines[1], menu[0]);
}

TEST_F(Terminal, AFileThatCannotBeOpenedIsToldBeforeAnyQuestion) {
  ASSERT_EQ(::mkdir(scratch.path("folder").c_str(), 0755), 0);
  const struct {
    std::string arg, error;
  } cases[] = {
      {"misspelt", "can't open misspelt: No such file or directory"},
      {"folder", "can't open folder: Is a directory"},
      {"nowhere/f", "can't open nowhere/f: No such file or directory"},
  };
  for (const auto& c : cases) {
    start(c.arg, 100);
    ASSERT_TRUE(screen_shows(c.error)) << c.arg << "\n" << screen();
    EXPECT_EQ(shown_lines(), (std::vector<std::string>{"earlier-line", c.error})) << "no question";
    next_terminal();
  }
}

TEST_F(Terminal, ALoneFirstPartSaysAboveFiniThatTheRestMayBeMissing) {
  scratch.write("film.mkv.c00", std::string(5000, 'f'));
  scratch.write("two.c00", std::string(5000, 't'));
  scratch.write("two.c0001", std::string(10, 't'));
  start("film.mkv.c00", 100);
  ASSERT_TRUE(screen_shows("fini"));
  EXPECT_EQ(shown_lines(), (std::vector<std::string>{
                               "earlier-line",
                               "film.mkv.c00 was the only part found: if the set had more, they are missing",
                               "fini",
                           }));
  EXPECT_EQ(scratch.size("film.mkv"), 5000u);
  next_terminal();
  start("two.c00", 100);
  ASSERT_TRUE(screen_shows("fini"));
  EXPECT_EQ(shown_lines(), (std::vector<std::string>{"earlier-line", "fini"}));
}

// A split from a FIFO into parts of 1 byte waits for more after 200 of
// them; strace makes each removal take 10 ms, so that the undo lasts two
// seconds and shows its progress, and a second Ctrl-C comes during it.
TEST_F(Terminal, AnInterruptedSplitSaysWhatItRemovedAndThatItsUndoMustFinish) {
  if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
  ASSERT_EQ(::mkfifo(scratch.path("f").c_str(), 0644), 0);
  // The shell stays, so that the screen does once cleave has ended.
  start("f; sleep 600", 100, "strace -f -o /dev/null -e trace=unlinkat -e inject=unlinkat:delay_enter=10000");
  pid_t tracer = program();
  ASSERT_GT(tracer, 0);
  ASSERT_TRUE(screen_shows(lines_of(menu_text())[2]));
  const pid_t pid = child_of(tracer);
  ASSERT_GT(pid, 0);
  send("1 Enter");
  ASSERT_TRUE(screen_shows(lines_of(free_choice_text())[0]));
  send("1 Enter");
  // Opened for reading and writing, the FIFO does not wait for cleave, and
  // stays open: cleave sees no end, only no more data.
  const int writer = ::open(scratch.path("f").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, std::string(200, 'x').data(), 200), 200);
  // Parts 1 to 199 are full, 200 is made and waits; the first part has no name yet.
  ASSERT_TRUE(wait_for_name(scratch, "f.c0200"));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(scratch.entries().size(), 201u) << "f and 200 parts";
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  ASSERT_TRUE(screen_shows("undoing: ")) << screen();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  ASSERT_TRUE(screen_shows("interrupted: the 201 parts written were removed", 60s)) << screen();
  ::close(writer);
  const auto lines = shown_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "interrupted during the undo: it must finish, so that no part is left behind");
  EXPECT_EQ(lines.back(), "interrupted: the 201 parts written were removed");
  for (const auto& line : lines) EXPECT_EQ(line.find("undoing: "), std::string::npos) << "left standing: " << line;
  EXPECT_EQ(scratch.entries(), (Names{"f"}));
}

// strace makes each open take 100 ms: the join of 20 parts lasts two
// seconds, its progress line shows after half of one, and the interruption
// comes while it copies, typed as Ctrl-C, which the terminal echoes as ^C
// at the end of the progress line: the line that follows leaves nothing of
// it. The shell has a handler for the interruption (not an ignored one,
// which cleave would inherit), so that it stays and the screen does.
TEST_F(Terminal, AnInterruptedJoinSaysItRemovedThePartlyJoinedFile) {
  if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
  for (int index = 0; index < 20; ++index) {
    write_dense(scratch.path(parts::part_name("f", static_cast<parts::PartIndex>(index))),
                index < 19 ? 4 << 20 : 1 << 20, static_cast<unsigned>(index));
  }
  scratch.write("f", "the old file");
  // The shell stays, so that the screen does once cleave has ended.
  start("f.c00; sleep 600", 100,
        "trap : INT; strace -f -o /dev/null -e trace=openat -e inject=openat:delay_enter=100000");
  const pid_t tracer = program();
  ASSERT_GT(tracer, 0);
  const pid_t pid = child_of(tracer);
  ASSERT_GT(pid, 0);
  bool copying = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !copying && std::chrono::steady_clock::now() < deadline;) {
    const std::string shown = screen();
    ASSERT_EQ(shown.find("fini"), std::string::npos) << "the join ended before it was interrupted";
    for (const auto& line : lines_of(shown)) copying = copying || is_progress(line);
    if (!copying) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(copying) << screen();
  send("C-c");
  ASSERT_TRUE(screen_shows("interrupted: the partly joined file was removed", 60s)) << screen();
  EXPECT_EQ(shown_lines().back(), "interrupted: the partly joined file was removed");
  EXPECT_EQ(scratch.read("f"), "the old file");
}

}  // namespace
