// What a long split or join reports while it runs.
#pragma once

#include <cstdint>

#include "parts/part_name.h"

namespace parts {

class Progress {
 public:
  virtual ~Progress() = default;
  // The work begins; total is 0 when its size is unknown (a pipe).
  virtual void start(std::uint64_t /*total*/) {}
  // done bytes of the whole are through, the last of them in part.
  virtual void advance(std::uint64_t /*done*/, PartIndex /*part*/) {}
  // The work is over, before its result is shown.
  virtual void finish() {}
};

// Reports nothing.
inline Progress& no_progress() {
  static Progress silent;
  return silent;
}

}  // namespace parts
