/*
 * Turns byte counts and durations into short console text, each function on its own with no state
 * kept between calls.
 */
#include "front/amounts.h"

#include <cmath>
#include <cstdio>

namespace front {

std::string amount(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int unit = 0;
  // Stops at PiB, the last entry, so larger values just gain digits there; 1536 becomes 1.5 with
  // unit 1, "1.5 KiB".
  while (bytes >= 1024 && unit < 5) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so an insertion leaves the positions still to come unmoved: 1234567
  // becomes 1234,567, then 1,234,567.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

std::string duration(double seconds) {
  // Rounded up, so that the last second left reads "1 s", never "0 s".
  auto whole = static_cast<std::uint64_t>(std::ceil(seconds > 0 ? seconds : 0));
  char text[48];
  if (whole < 60)
    std::snprintf(text, sizeof text, "%llu s", static_cast<unsigned long long>(whole));
  else if (whole < 3600)
    std::snprintf(text, sizeof text, "%llu min %02llu s", static_cast<unsigned long long>(whole / 60),
                  static_cast<unsigned long long>(whole % 60));
  else
    std::snprintf(text, sizeof text, "%llu h %02llu min", static_cast<unsigned long long>(whole / 3600),
                  static_cast<unsigned long long>(whole / 60 % 60));
  return text;
}

}  // namespace front
