// How the parts of a set are named: the whole file name with a suffix added,
// ".c00" for the first part, then ".c0001", ".c0002", ... ".c9999", and from
// 10000 on the index as it is (".c10000").
#pragma once

#include <cstdint>
#include <optional>

#include "platform/name.h"

namespace parts {

using platform::Name;
using PartIndex = std::uint64_t;

// The suffix of the first part; a name ending in it is joined, not split.
inline constexpr std::string_view kFirstPartSuffix = ".c00";

// The part of name from its last '.' to its end, "" when it holds no '.'.
// The search runs over the whole name, directories included.
Name name_extension(const Name& name);

// True when name is the first part of a set: its extension is exactly ".c00".
bool is_first_part(const Name& name);

// The index of the last part of a split of size bytes into parts of
// part_size: every part is full but the last, which holds the rest and is
// empty when size is a multiple of part_size, so that a set always shows
// where it ends.
inline constexpr PartIndex last_part_index(std::uint64_t size, std::uint64_t part_size) { return size / part_size; }

// The suffix of part index.
Name part_suffix(PartIndex index);

// The name of part index of the set made from name.
Name part_name(const Name& name, PartIndex index);

// The file a first part joins into: name without its last '.' and what follows.
Name base_name(const Name& first_part);

// The index of the part that file_name is in the set of base_file_name (both
// without directories), or nothing when it is no such part; names compared
// as a folder that tells case apart (case_sensitive) or not does.
std::optional<PartIndex> part_index(const Name& base_file_name, const Name& file_name, bool case_sensitive = false);

}  // namespace parts
