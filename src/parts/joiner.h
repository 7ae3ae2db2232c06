// Puts a set of parts back together into the file they were cut from.
#pragma once

#include "parts/outcome.h"
#include "parts/progress.h"

namespace parts {

// Joins the set whose first part is first_part into its base name. The set
// is checked first: a part missing in the middle or at the end, or a part of
// the wrong size, refuses it. The result is built in a file no name shows
// and takes the base name only when complete, so a failure leaves an
// existing file as it was.
Outcome join_parts(const Name& first_part, Progress& progress = no_progress());

}  // namespace parts
