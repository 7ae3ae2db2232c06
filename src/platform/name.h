// File names as the platform hands them over: bytes on POSIX, UTF-16 on
// Windows. They are never resolved, case-folded or re-quoted.
#pragma once

#include <string>
#include <string_view>

namespace platform {

#ifdef _WIN32
using NameChar = wchar_t;
#else
using NameChar = char;
#endif
using Name = std::basic_string<NameChar>;
using NameView = std::basic_string_view<NameChar>;

// An ASCII text as a name; only for the fixed suffixes the tool adds.
Name name_from_ascii(std::string_view ascii);

// The name as bytes for a message on the console.
std::string printable(const Name& name);

// The directory part of name, "" when it has none (the current directory).
Name directory_of(const Name& name);

// The last component of name.
Name file_name_of(const Name& name);

// True when the file system takes a and b for one name: byte for byte on
// POSIX, ignoring case the way NTFS does on Windows.
bool names_equal(NameView a, NameView b);

// True when a folder that ignores case takes a and b for one name: on
// POSIX with the ASCII letters folded (what vfat, exFAT, NTFS and a
// case-folding ext4 folder all fold; their tables fold more letters, which
// a part's suffix never holds); on Windows as names_equal().
bool names_equal_ignoring_case(NameView a, NameView b);

}  // namespace platform
