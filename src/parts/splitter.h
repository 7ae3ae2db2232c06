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

// The line split_file would end with when name cannot even be opened (it
// is missing, a folder, a link of another user, in a folder that cannot be
// opened), so that it can be said before any question; nothing when it
// opens. A FIFO, a device or a socket is not opened here: the open may wait
// for a writer, or act on a device, and only the split itself does that.
Outcome open_refusal(const Name& name);

}  // namespace parts
