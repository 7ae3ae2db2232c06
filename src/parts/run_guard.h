// The one owner of what a split or a join has made: on every way out that
// is not success (a failure, an interruption, an exception) it removes the
// parts the run created; pending files remove themselves. It also catches
// interruptions for as long as the run lasts, so that none can end the
// process before the undo is done.
#pragma once

#include <atomic>

#include "parts/outcome.h"
#include "parts/part_name.h"

namespace parts {

class RunGuard {
 public:
  RunGuard();
  ~RunGuard();
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

  // From now on parts 1 ... of set_name that part_made() reports are the run's.
  void own_parts_of(const Name& set_name);
  // Part index may exist because of this run; safe from any thread.
  void part_made(PartIndex index);
  // The run succeeded: what it made stays.
  void keep() { kept_ = true; }

  // The outcome to report: an interruption wins over the failure it caused.
  // Also true of a work still to be committed: check platform::interrupted().
  Outcome settle(Outcome outcome) const;

 private:
  Name set_name_;
  Name part_name_;                       // room for the name of any part, for the undo
  std::atomic<PartIndex> parts_end_{1};  // parts 1 ... parts_end_ - 1 may be the run's
  bool kept_ = false;
};

}  // namespace parts
