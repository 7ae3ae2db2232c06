// The part sizes the menu offers, known to the joiner as well as to the
// dialogue.
#pragma once

#include <cstdint>

namespace parts {

inline constexpr std::uint64_t kSize144 = 1440000;  // a 1.44 MB floppy, as sold
inline constexpr std::uint64_t kSize15 = 15728640;  // 15 MiB

}  // namespace parts
