// The line reader fed arbitrary bytes in arbitrary read sizes must return
// exactly the input cut at line-feeds, the unfinished tail last.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "front/line_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the read sizes, the rest is what was typed.
  unsigned sizes = data[0];
  std::string typed(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::size_t at = 0;
  front::ConsoleLineReader reader([&](char* into, std::size_t capacity) -> long long {
    if (at == typed.size()) return 0;
    sizes = sizes * 1103515245u + 12345u;
    std::size_t n = std::min({capacity, typed.size() - at, std::size_t{1} + (sizes >> 16) % capacity});
    std::memcpy(into, typed.data() + at, n);
    at += n;
    return static_cast<long long>(n);
  });

  std::vector<std::string> expected;
  std::size_t start = 0;
  for (std::size_t feed; (feed = typed.find('\n', start)) != std::string::npos; start = feed + 1)
    expected.push_back(typed.substr(start, feed - start));
  if (start < typed.size()) expected.push_back(typed.substr(start));

  for (const auto& line : expected) {
    auto got = reader.read_line();
    if (!got || *got != line) std::abort();
  }
  if (reader.read_line() || reader.read_line()) std::abort();
  return 0;
}
