/*
 * Judges a finished run of the program from outside, by its output, its errors and its process
 * state. The expect functions first let the run settle, then compare the captured text with the
 * console's line ending, and last stop the process, so a CleaveProcess passed to one is spent
 * afterwards. The two wait functions instead poll the folder while a run is still at work.
 */
#include "run_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "front/dialogue.h"
#include "work_in_progress.h"

namespace {

// A run that waits for a large copy to finish is given this long.
constexpr int kWorkPatienceMs = 120000;
// A run that fails does so before any large work: its line comes soon.
constexpr int kErrorPatienceMs = 60000;

// Checks that the process, its last line written, sleeps rather than ends
// or spins, and ends as SIGTERM says; then it is gone.
void expect_idle_then_stop(CleaveProcess& cleave, const Console& console) {
  if (!console.idle_checked) {
    EXPECT_TRUE(cleave.running());
    cleave.stop();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // An ASSERT in a void helper returns from that helper alone, so the calling test goes on after a
  // failure here.
  ASSERT_TRUE(cleave.running()) << cleave.output() << cleave.errors();
  EXPECT_EQ(process_state(cleave.pid()), 'S');
  int status = cleave.stop(SIGTERM);
  // The process must die of the signal itself; catching it and exiting with a code fails this.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace

// With a line_end of CR LF, "a\nb" becomes "a\r\nb".
std::string as_shown(std::string_view text, const Console& console) {
  std::string shown;
  for (char c : text) {
    if (c == '\n')
      shown += console.line_end;
    else
      shown += c;
  }
  return shown;
}

std::string menu_text(const Console& console) { return as_shown(front::kMenuText, console); }

std::string free_choice_text(const Console& console) { return as_shown(front::kFreeChoiceText, console); }

Launch in_folder(const std::string& folder, std::vector<std::string> args) {
  Launch launch;
  launch.args = std::move(args);
  launch.cwd = folder;
  return launch;
}

void expect_error(CleaveProcess& cleave, const std::string& error, const Console& console) {
  cleave.settle(kErrorPatienceMs);
  EXPECT_EQ(cleave.errors(), error + std::string(console.line_end));
  EXPECT_EQ(cleave.output().find("fini"), std::string::npos) << cleave.output();
  expect_idle_then_stop(cleave, console);
}

void expect_error_starting(CleaveProcess& cleave, const std::string& start, const Console& console) {
  cleave.settle(kErrorPatienceMs);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(cleave.errors().rfind(start, 0), 0u) << cleave.errors();
  EXPECT_TRUE(cleave.errors().ends_with(console.line_end)) << cleave.errors();
  // The first line-feed must be the last byte. Empty errors would pass, as npos equals 0 - 1, but
  // the check above fails on them.
  EXPECT_EQ(cleave.errors().find('\n'), cleave.errors().size() - 1) << "more than one line: " << cleave.errors();
  EXPECT_EQ(cleave.output().find("fini"), std::string::npos) << cleave.output();
  expect_idle_then_stop(cleave, console);
}

void expect_fini(CleaveProcess& cleave, const Console& console) {
  cleave.settle(kWorkPatienceMs);
  EXPECT_TRUE(cleave.output().ends_with("fini" + std::string(console.line_end))) << cleave.output() << cleave.errors();
  if (console.idle_checked) {
    EXPECT_EQ(cleave.errors(), "");
  }
  expect_idle_then_stop(cleave, console);
}

void run_to_fini(const std::string& folder, const std::string& arg, const std::string& typed) {
  CleaveProcess cleave(in_folder(folder, {arg}));
  cleave.type(typed);
  expect_fini(cleave);
}

bool wait_for_bytes(const Scratch& folder, const std::string& name, int timeout_ms) {
  const std::string path = folder.path(name);
  return eventually(
      [&] {
        // A name not there yet makes lstat fail, which counts as not ready and keeps the polling
        // going.
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && info.st_size > 0;
      },
      timeout_ms);
}

bool wait_for_name(const Scratch& folder, const std::string& name, int timeout_ms) {
  return eventually([&] { return folder.exists(name); }, timeout_ms);
}
