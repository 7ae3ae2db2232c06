#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/console.h"

namespace platform {
namespace {

int input_error = 0;

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void write_output(std::string_view text) { write_all(STDOUT_FILENO, text); }

void write_error(std::string_view text) { write_all(STDERR_FILENO, text); }

bool output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

void clear_screen() {
  // Home, clear the screen, then the scrollback (xterm's extension).
  if (output_is_terminal()) write_output("\033[H\033[2J\033[3J");
}

int terminal_columns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

long long read_input(int fd, char* into, std::size_t capacity) {
  for (;;) {
    ssize_t n = ::read(fd, into, capacity);
    if (n >= 0) return n;
    if (errno != EINTR) {
      input_error = errno;
      return -1;
    }
  }
}

int last_input_error() { return input_error; }

void idle_forever() {
  for (;;) ::pause();
}

// A terminal outlives the process: nothing to wait for.
void keep_own_window_open() {}

}  // namespace platform
