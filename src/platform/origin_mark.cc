/*
 * Turns the text of a mark into a zone number and keeps the strictest text shown.
 * StrictestMark::consider runs zone_of_mark on a mark that is not empty and compares the result
 * with the zone already kept; text_ and zone_ change together, so that zone_ is the zone of text_.
 */
#include "platform/origin_mark.h"

#include <cctype>

namespace platform {
namespace {

constexpr unsigned kInternet = 3;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

unsigned zone_of_mark(std::string_view mark) {
  bool in_section = false;
  while (!mark.empty()) {
    std::size_t end = mark.find('\n');
    std::string_view line = trimmed(mark.substr(0, end));
    // A last line without a newline takes all that is left, so the loop ends there.
    mark.remove_prefix(end == std::string_view::npos ? mark.size() : end + 1);
    if (line.starts_with('[')) {
      in_section = equal_ignoring_case(line, "[ZoneTransfer]");
      continue;
    }
    std::size_t equals = line.find('=');
    if (!in_section || equals == std::string_view::npos ||
        !equal_ignoring_case(trimmed(line.substr(0, equals)), "ZoneId"))
      continue;
    std::string_view value = trimmed(line.substr(equals + 1));
    // Zones are small numbers; more than four digits is no zone.
    if (value.empty() || value.size() > 4) return kInternet;
    unsigned zone = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return kInternet;
      // At most four digits come this far, so 9999 is the largest zone and nothing overflows.
      zone = zone * 10 + static_cast<unsigned>(c - '0');
    }
    return zone;
  }
  return kInternet;
}

void StrictestMark::consider(std::string mark) {
  if (mark.empty()) return;
  unsigned zone = zone_of_mark(mark);
  // zone_ starts at 0: without the test of text_, a first mark of zone 0 would be dropped.
  if (!text_.empty() && zone <= zone_) return;
  text_ = std::move(mark);
  zone_ = zone;
}

}  // namespace platform
