#include <windows.h>

#include "platform/name.h"

namespace platform {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/' || c == L':'; }

std::size_t after_last_separator(const Name& name) {
  for (std::size_t at = name.size(); at > 0; --at)
    if (is_separator(name[at - 1])) return at;
  return 0;
}

}  // namespace

Name name_from_ascii(std::string_view ascii) { return Name(ascii.begin(), ascii.end()); }

std::string printable(const Name& name) {
  if (name.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), bytes.data(), size, nullptr, nullptr);
  return bytes;
}

// "C:\dir\file", "dir/file" and the drive-relative "C:file" all count.
Name directory_of(const Name& name) { return name.substr(0, after_last_separator(name)); }

Name file_name_of(const Name& name) { return name.substr(after_last_separator(name)); }

bool names_equal(NameView a, NameView b) {
  // The ordinal comparison with the system's upper-case table is what the
  // file system applies: no locale, no normalization.
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool names_equal_ignoring_case(NameView a, NameView b) { return names_equal(a, b); }

}  // namespace platform
