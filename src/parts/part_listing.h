// The parts of a set that stand in its folder, whatever their indices.
#pragma once

#include <functional>

#include "parts/part_name.h"
#include "platform/files.h"

namespace parts {

// Calls each with the index and the entry name of every part of the set of
// set_entry in folder, names compared as the folder compares them
// (case_sensitive). Returns 0 or the reason the folder could not be read.
int list_parts(const platform::Directory& folder, const Name& set_entry, bool case_sensitive,
               const std::function<void(PartIndex, const Name&)>& each);

}  // namespace parts
