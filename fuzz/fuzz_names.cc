// The name logic: the first part joins back into the name it came from, and
// every part name of a set is distinct and maps back to its index.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "parts/part_name.h"
#include "platform/name.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t raw;
  std::memcpy(&raw, data, 8);
  // Indices up to the tens of millions, with the edges at 9999 and 10000 common.
  parts::PartIndex index = (raw & 1) ? raw % 100000000 : 9990 + raw % 20;
  platform::Name name(reinterpret_cast<const char*>(data) + 8, size - 8);
  platform::Name file = platform::file_name_of(name);

  platform::Name first = parts::part_name(name, 0);
  if (!parts::is_first_part(first) || parts::base_name(first) != name) std::abort();
  if (parts::name_extension(first) != ".c00") std::abort();

  for (parts::PartIndex k : {parts::PartIndex{0}, index, index + 1}) {
    platform::Name part = parts::part_name(name, k);
    if (platform::directory_of(part) != platform::directory_of(name)) std::abort();
    auto back = parts::part_index(file, platform::file_name_of(part));
    if (!back || *back != k) std::abort();
    if (k != 0 && parts::is_first_part(part)) std::abort();
  }
  if (parts::part_name(name, index) == parts::part_name(name, index + 1)) std::abort();

  // Whatever the name, the extension test agrees with the name's own ending.
  bool ends_in_first = name.size() >= 4 && name.compare(name.size() - 4, 4, ".c00") == 0;
  if (parts::is_first_part(name) != ends_in_first) std::abort();
  return 0;
}
