// Writes a file's bytes into a set of parts beside it.
#pragma once

#include <cstdint>

#include "parts/outcome.h"
#include "parts/progress.h"

namespace parts {

// Splits name into parts of part_size bytes (at least 1): part k holds the
// bytes from k * part_size on; the last holds what remains, maybe nothing.
// The first part is written last, under its name only once every other
// part is complete and the source is seen unchanged, so a set that can be
// joined never stands half-written. On failure or interruption no part of
// this run is left; on success every older part of that name past the new
// last one goes too.
Outcome split_file(const Name& name, std::uint64_t part_size, Progress& progress = no_progress());

}  // namespace parts
