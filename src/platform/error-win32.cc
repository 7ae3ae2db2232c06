#include <windows.h>

#include "platform/error.h"
#include "platform/name.h"

namespace platform {

std::string describe_error(int code) {
  DWORD error = static_cast<DWORD>(code);
  // The wide text, whatever the ANSI code page; line breaks inside the
  // message become spaces, so the error stays one line.
  wchar_t* text = nullptr;
  DWORD size = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                  FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                              nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  Name message = size ? Name(text, size) : Name();
  LocalFree(text);
  // The line goes on after the reason, or ends there: no full stop of the
  // system's, Latin or ideographic (U+3002), and no trailing space.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                              message.back() == L'.' || message.back() == L'\u3002'))
    message.pop_back();
  return printable(message);
}

}  // namespace platform
