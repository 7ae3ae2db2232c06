// What a long split or join reports while it runs, and while it undoes
// itself.
#pragma once

#include <cstdint>

#include "parts/part_name.h"

namespace parts {

class Progress {
 public:
  virtual ~Progress() = default;
  // The work begins: total bytes in parts parts, each 0 when it is not
  // known (a pipe).
  virtual void start(std::uint64_t /*total*/, PartIndex /*parts*/) {}
  // done bytes of the whole are through, the last of them in part.
  virtual void advance(std::uint64_t /*done*/, PartIndex /*part*/) {}
  // The work is over, before its result is shown.
  virtual void finish() {}

  // The run undoes itself (a failure, an interruption): total files it
  // made are to go, its pending output among them.
  virtual void start_undo(std::uint64_t /*total*/) {}
  // removed of them are gone.
  virtual void advance_undo(std::uint64_t /*removed*/) {}
  // An interruption (a second one, mostly) came during the undo, which
  // goes on to its end: stopped halfway, it would leave parts behind.
  // Said once.
  virtual void interrupted_during_undo() {}
  // The undo is over: removed files the run made are gone.
  virtual void finish_undo(std::uint64_t /*removed*/) {}
};

// Reports nothing.
inline Progress& no_progress() {
  static Progress silent;
  return silent;
}

}  // namespace parts
