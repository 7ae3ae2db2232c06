/*
 * Treats names as plain bytes, split at the last slash and compared exactly or with ASCII case
 * folded.
 */
#include "platform/name.h"

namespace platform {

Name name_from_ascii(std::string_view ascii) { return Name(ascii); }

std::string printable(const Name& name) { return name; }

Name directory_of(const Name& name) {
  auto slash = name.find_last_of('/');
  if (slash == Name::npos) return {};
  // The slash stays, so "a/b" gives "a/" and appending file_name_of() restores the name.
  return name.substr(0, slash + 1);
}

Name file_name_of(const Name& name) {
  auto slash = name.find_last_of('/');
  return slash == Name::npos ? name : name.substr(slash + 1);
}

bool names_equal(NameView a, NameView b) { return a == b; }

bool names_equal_ignoring_case(NameView a, NameView b) {
  if (a.size() != b.size()) return false;
  // Bytes outside A-Z pass unchanged, so accented UTF-8 letters still differ by case.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

}  // namespace platform
