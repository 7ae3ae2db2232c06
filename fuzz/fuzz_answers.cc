// The answers of the menu and the free choice, against a plain reference:
// the menu reads strtoll's leading number and takes 1, 2 and 3; the free
// choice takes only an answer that strtoull reads whole, with no sign but an
// optional '+', from 1 to the largest signed 64-bit value.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "front/dialogue.h"

namespace {

std::optional<std::int64_t> reference_number(const std::string& answer) {
  // strtoll stops at a NUL, and so does the number: a NUL is no digit.
  errno = 0;
  long long value = std::strtoll(answer.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

bool is_white(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::optional<std::int64_t> reference_whole(const std::string& answer) {
  // Written another way than the code under test: strtoull reads, then the
  // reference checks what it skipped and what it left.
  std::size_t first = 0;
  while (first < answer.size() && is_white(answer[first])) ++first;
  if (first < answer.size() && answer[first] == '+') ++first;
  if (first == answer.size() || !std::isdigit(static_cast<unsigned char>(answer[first]))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(answer.c_str() + first, &end, 10);
  if (errno == ERANGE || value > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
  for (const char* rest = end; rest != answer.c_str() + answer.size(); ++rest)
    if (!is_white(*rest)) return std::nullopt;  // a NUL stops strtoull and is no white space
  return static_cast<std::int64_t>(value);
}

std::optional<std::uint64_t> reference_dialogue(const std::vector<std::string>& lines) {
  std::size_t at = 0;
  while (at < lines.size()) {
    auto choice = reference_number(lines[at++]).value_or(0);
    if (choice == 2) return front::kSize144;
    if (choice == 3) return front::kSize15;
    if (choice != 1) continue;
    while (at < lines.size()) {
      auto size = reference_whole(lines[at++]);
      if (size && *size >= 1) return static_cast<std::uint64_t>(*size);
    }
  }
  return std::nullopt;
}

class Silent : public front::Screen {
 public:
  void clear() override {}
  void show(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string typed(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t feed; (feed = typed.find('\n', start)) != std::string::npos; start = feed + 1)
    lines.push_back(typed.substr(start, feed - start));
  if (start < typed.size()) lines.push_back(typed.substr(start));

  for (const auto& line : lines) {
    if (front::leading_number(line) != reference_number(line)) std::abort();
    if (front::whole_number(line) != reference_whole(line)) std::abort();
  }

  std::size_t at = 0;
  front::ConsoleLineReader reader([&](char* into, std::size_t capacity) -> long long {
    std::size_t n = std::min(capacity, typed.size() - at);
    std::memcpy(into, typed.data() + at, n);
    at += n;
    return static_cast<long long>(n);
  });
  Silent screen;
  if (front::choose_part_size(reader, screen) != reference_dialogue(lines)) std::abort();
  return 0;
}
