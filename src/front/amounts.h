// Sizes and durations as a person reads them on the console.
#pragma once

#include <cstdint>
#include <string>

namespace front {

// bytes in the largest binary unit that keeps it at 1 or more, one decimal
// past bytes: "512 B", "1.5 GiB".
std::string amount(double bytes);

// n with a comma between each group of three digits: "2,684,354,560".
std::string grouped(std::uint64_t n);

// A duration to come, rounded up to whole seconds: "9 s", "4 min 05 s",
// "2 h 03 min".
std::string duration(double seconds);

}  // namespace front
