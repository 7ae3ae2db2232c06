// Writes a file's bytes into a set of parts beside it.
#pragma once

#include <cstdint>

#include "front/line_reader.h"
#include "parts/outcome.h"
#include "parts/progress.h"

namespace front {
class Screen;
}

namespace parts {

// Asks for the part size, then splits name into parts of that size.
Outcome split_file(const Name& name, front::ConsoleLineReader& reader, front::Screen& screen,
                   Progress& progress = no_progress());

// Splits name into parts of part_size bytes (at least 1): part k holds the
// bytes from k * part_size on; the last holds what remains, maybe nothing.
// On failure or interruption no part of this run is left; on success the
// parts of an earlier, longer set of the same name are removed.
Outcome split_by(const Name& name, std::uint64_t part_size, Progress& progress = no_progress());

}  // namespace parts
