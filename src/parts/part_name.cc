#include "parts/part_name.h"

#include <string>

#include "platform/folder_case.h"

namespace parts {

Name name_extension(const Name& name) {
  auto dot = name.find_last_of('.');
  return dot == Name::npos ? Name() : name.substr(dot);
}

bool is_first_part(const Name& name) { return name_extension(name) == platform::name_from_ascii(kFirstPartSuffix); }

Name part_suffix(PartIndex index) {
  if (index == 0) return platform::name_from_ascii(kFirstPartSuffix);
  std::string digits = std::to_string(index);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return platform::name_from_ascii(".c" + digits);
}

Name part_name(const Name& name, PartIndex index) { return name + part_suffix(index); }

Name base_name(const Name& first_part) {
  auto dot = first_part.find_last_of('.');
  return dot == Name::npos ? first_part : first_part.substr(0, dot);
}

std::optional<PartIndex> part_index(const Name& base_file_name, const Name& file_name, bool case_sensitive) {
  // Digits enough for any index this tool can reach, few enough not to overflow.
  constexpr std::size_t kMostDigits = 18;
  if (file_name.size() <= base_file_name.size() + 2 ||
      !platform::names_match(platform::NameView(file_name).substr(0, base_file_name.size()), base_file_name,
                             case_sensitive))
    return std::nullopt;
  auto suffix = platform::NameView(file_name).substr(base_file_name.size());
  if (suffix.size() - 2 > kMostDigits) return std::nullopt;
  PartIndex index = 0;
  for (auto c : suffix.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<PartIndex>(c - '0');
  }
  // Only the one spelling the tool writes counts: ".c0001", never ".c001";
  // compared as the folder compares names, so that where it ignores case
  // ".C0001" is that part too.
  if (!platform::names_match(part_suffix(index), suffix, case_sensitive)) return std::nullopt;
  return index;
}

}  // namespace parts
