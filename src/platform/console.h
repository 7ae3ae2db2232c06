// The console: standard output for the dialogue, standard error for
// failures, standard input for answers.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Writes text to standard output at once, unbuffered.
void write_output(std::string_view text);

// Writes text to standard error at once, unbuffered.
void write_error(std::string_view text);

// True when standard output is a terminal or console window.
bool output_is_terminal();

// Clears a terminal's screen and scrollback; writes nothing to a pipe or file.
void clear_screen();

// Columns of the terminal on standard output, 0 when unknown.
int terminal_columns();

// One read of at most capacity bytes from descriptor fd, retried when a
// signal interrupts it. Returns the count, 0 at end of input, -1 on failure
// with the reason in last_input_error().
long long read_input(int fd, char* into, std::size_t capacity);

// The system's reason for the last failed read_input.
int last_input_error();

// Where the process has a console window of its own, which closes with it
// (Windows opens one for a program started by a double-click), waits for
// Enter, so that what was written can be read; elsewhere returns at once.
void keep_own_window_open();

// Blocks without using the processor until the process is stopped from outside.
[[noreturn]] void idle_forever();

}  // namespace platform
