#include "platform/paths-win32.h"

#include <array>

namespace platform {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

wchar_t upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool equal_ignoring_ascii_case(NameView a, NameView b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

}  // namespace

bool is_reserved_device_name(NameView name) {
  std::size_t start = name.size();
  while (start > 0 && !is_separator(name[start - 1]) && name[start - 1] != L':') --start;
  // "C:nul" is the device too; "nul:" is NUL with a colon.
  NameView last = name.substr(start);
  if (last.empty() && start > 0 && name[start - 1] == L':') {
    std::size_t before = start - 1;
    std::size_t from = before;
    while (from > 0 && !is_separator(name[from - 1])) --from;
    last = name.substr(from, before - from);
  }
  // Windows looks at the name up to its first dot, without trailing spaces.
  NameView stem = last.substr(0, last.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.remove_suffix(1);
  static constexpr std::array<NameView, 6> kWords = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (NameView word : kWords)
    if (equal_ignoring_ascii_case(stem, word)) return true;
  if (stem.size() != 4) return false;
  NameView prefix = stem.substr(0, 3);
  wchar_t digit = stem[3];
  // COM1-9 and LPT1-9, 0 too, and the superscripts one to three.
  bool port = equal_ignoring_ascii_case(prefix, L"COM") || equal_ignoring_ascii_case(prefix, L"LPT");
  return port && ((digit >= L'0' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' || digit == L'\u00b3');
}

namespace {

// The full path of name ("" the current folder) as GetFullPathNameW gives
// it, "" when it fails.
Name full_path(const Name& name) {
  const wchar_t* given = name.empty() ? L"." : name.c_str();
  DWORD size = GetFullPathNameW(given, 0, nullptr, nullptr);
  if (size == 0) return {};
  Name full(size, L'\0');
  DWORD length = GetFullPathNameW(given, size, full.data(), nullptr);
  if (length == 0 || length >= size) return {};
  full.resize(length);
  return full;
}

}  // namespace

Name long_form(const Name& name) {
  if (name.starts_with(L"\\\\?\\") || name.starts_with(L"\\\\.\\") || name.starts_with(L"\\??\\")) return name;
  // GetFullPathNameW drops the dots and spaces that end a name: "report "
  // would become "report", another file. Only the folder is resolved; the
  // last component is kept as given, which the prefix keeps Windows from
  // rewriting. "." and ".." are the folder's own and are resolved.
  std::size_t cut = name.size();
  while (cut > 0 && !is_separator(name[cut - 1]) && name[cut - 1] != L':') --cut;
  NameView last = NameView(name).substr(cut);
  Name full;
  if (last.empty() || last == L"." || last == L"..") {
    full = full_path(name);
  } else if (!(full = full_path(name.substr(0, cut))).empty()) {
    if (!is_separator(full.back())) full += L'\\';
    full += last;
  }
  if (full.empty()) return name;
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace platform
