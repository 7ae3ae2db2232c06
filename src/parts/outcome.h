// How a split or a join ended.
#pragma once

#include <string>

#include "platform/signals.h"

namespace parts {

struct Outcome {
  std::string error;       // one line without line-feed; empty when it worked
  int interrupted_by = 0;  // the signal that stopped the work, after it was undone

  bool ok() const { return error.empty() && interrupted_by == 0; }
};

// The outcome of an interruption that has come (its signal, no line), else
// success: the one place where an interruption becomes an outcome.
inline Outcome interruption() { return {"", platform::interrupted()}; }

}  // namespace parts
