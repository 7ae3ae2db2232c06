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

// Whether a run on name joins it: its extension is ".c00", or, in a folder
// that ignores case (FAT, exFAT, NTFS), that extension in other capitals,
// which names the same file there (K.C00, as DOS tools write it).
bool taken_for_a_first_part(const Name& name);

}  // namespace parts
