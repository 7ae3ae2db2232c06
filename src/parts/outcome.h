// How a split or a join ended.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/name.h"

namespace parts {

struct Outcome {
  std::string error;       // one line without line-feed; empty when it worked
  int interrupted_by = 0;  // the signal that stopped the work, after it was undone

  bool ok() const { return error.empty() && interrupted_by == 0; }
};

// "can't <verb> <name>: <the system's reason>".
Outcome failure(std::string_view verb, const platform::Name& name, int system_error);

// Why name could not be opened: a link of another user is refused in
// words of its own ("<name> is a link of another user, nothing <undone>").
Outcome open_failure(const platform::Name& name, int system_error, std::string_view undone);

// "<what>, nothing <undone>" for refusals that are not the system's.
Outcome refusal(std::string_view what);

// What an obstacle at name means for a run; nothing for no obstacle.
// undone is "split" or "joined", for "..., nothing split".
Outcome obstacle_refusal(const platform::Obstacle& obstacle, const platform::Name& name, std::string_view undone);

// "<name> is busy with another cleave run, nothing <undone>".
Outcome busy_refusal(const platform::Name& name, std::string_view undone);

}  // namespace parts
