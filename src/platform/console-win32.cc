#include <errno.h>
#include <io.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/decisions-win32.h"

namespace platform {
namespace {

int input_error = 0;

bool is_console(HANDLE handle) {
  DWORD mode;
  return GetConsoleMode(handle, &mode) != 0;
}

void write_to(int fd, DWORD which, std::string_view text) {
  HANDLE handle = GetStdHandle(which);
  if (is_console(handle)) {
    // The texts are UTF-8; a console shows them whatever its code page.
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    DWORD written;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  // Text mode turns each line-feed into CR LF, as the platform expects.
  while (!text.empty()) {
    int n = _write(fd, text.data(), static_cast<unsigned>(text.size()));
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void write_output(std::string_view text) { write_to(1, STD_OUTPUT_HANDLE, text); }

void write_error(std::string_view text) { write_to(2, STD_ERROR_HANDLE, text); }

bool output_is_terminal() { return is_console(GetStdHandle(STD_OUTPUT_HANDLE)); }

void clear_screen() {
  // Through the console itself: no command processor found through COMSPEC
  // and started for each question. The whole buffer is blanked, the lines
  // scrolled out of sight too, and the cursor put at its top.
  HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!is_console(console) || !GetConsoleScreenBufferInfo(console, &info)) return;
  DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
  COORD top{0, 0};
  DWORD done = 0;
  FillConsoleOutputCharacterW(console, L' ', cells, top, &done);
  FillConsoleOutputAttribute(console, info.wAttributes, cells, top, &done);
  SetConsoleCursorPosition(console, top);
}

int terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

long long read_input(int fd, char* into, std::size_t capacity) {
  // Descriptor 0 is in text mode: CR LF arrives as LF.
  for (;;) {
    int n = _read(fd, into, static_cast<unsigned>(capacity));
    if (n >= 0) return n;
    if (errno != EINTR) {
      input_error = static_cast<int>(_doserrno ? _doserrno : ERROR_READ_FAULT);
      return -1;
    }
  }
}

int last_input_error() { return input_error; }

void keep_own_window_open() {
  // The count of processes on the console, this one among them: 1 when
  // Windows opened the window for this process alone, more when a command
  // prompt shares it, 0 without a console (pipes, a service).
  DWORD processes[2];
  if (!console_is_own_window(GetConsoleProcessList(processes, 2))) return;
  // Up to the end of a line, or of the input; a failure ends the wait too.
  char block[256];
  for (long long got; (got = read_input(0, block, sizeof block)) > 0;)
    if (std::memchr(block, '\n', static_cast<std::size_t>(got))) return;
}

void idle_forever() {
  for (;;) Sleep(INFINITE);
}

}  // namespace platform
