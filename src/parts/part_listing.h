// The parts of a set that stand in its folder, whatever their indices.
#pragma once

#include <functional>

#include "parts/part_name.h"

namespace parts {

// Calls each with the index and the full name of every part of name's set in
// name's folder. Returns 0 or the reason the folder could not be read.
int list_parts(const Name& name, const std::function<void(PartIndex, const Name&)>& each);

}  // namespace parts
