// What the end-to-end tests expect of a run of the built program: one home
// for "it finished", "it failed with this line" and the texts it shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cleave_process.h"
#include "scratch.h"

using Names = std::vector<std::string>;

// How a build's console ends its lines and what a test checks once the run
// is over: the Linux build, and the Windows build under Wine, whose console
// is in text mode and whose idling is Wine's.
struct Console {
  std::string_view line_end;
  bool idle_checked;  // after its last line the process sleeps and ends of SIGTERM
};
inline constexpr Console kLinux{"\n", true};
inline constexpr Console kTerminal{"\r\n", true};  // a pseudo-terminal writes each line-feed as CR LF
inline constexpr Console kWindows{"\r\n", false};

// text with each line-feed written as console writes it.
std::string as_shown(std::string_view text, const Console& console = kLinux);

// The menu and the free-choice question as console shows them.
std::string menu_text(const Console& console = kLinux);
std::string free_choice_text(const Console& console = kLinux);

// A launch of the program with args, in folder.
Launch in_folder(const std::string& folder, std::vector<std::string> args);

// Expects the run to fail with exactly the line error on standard error,
// write no fini and idle until stopped; then stops it.
void expect_error(CleaveProcess& cleave, const std::string& error, const Console& console = kLinux);

// As expect_error, for a line that begins with start (the rest is the
// system's wording of a reason, which differs between systems).
void expect_error_starting(CleaveProcess& cleave, const std::string& start, const Console& console = kLinux);

// Expects the run to end its work with fini, write nothing on standard
// error and idle until stopped; then stops it.
void expect_fini(CleaveProcess& cleave, const Console& console = kLinux);

// Runs the program on arg in folder, typing typed, and expects it to finish.
void run_to_fini(const std::string& folder, const std::string& arg, const std::string& typed);

// Waits until name exists in the folder; false after timeout_ms.
bool wait_for_name(const Scratch& folder, const std::string& name, int timeout_ms = 20000);

// Waits until name exists in the folder with bytes in it (a re-split holds
// its part names with empty files before it writes); false after timeout_ms.
bool wait_for_bytes(const Scratch& folder, const std::string& name, int timeout_ms = 20000);
