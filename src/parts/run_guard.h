// The one owner of what a split or a join has made: on every way out that
// is not success (a failure, an interruption, an exception) it removes the
// parts the run created, and only those: a file that someone else has put
// at such a name since stays; pending files remove themselves. It also
// catches interruptions for as long as the run lasts, so that none can end
// the process before the undo is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "parts/outcome.h"
#include "parts/part_name.h"
#include "platform/files.h"

namespace parts {

class RunGuard {
 public:
  RunGuard();
  ~RunGuard();
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

  // From now on parts 1 ... of set_entry in folder that part_created()
  // reports are the run's.
  void own_parts_of(const platform::Directory& folder, const Name& set_entry);
  // Makes room to record one part about to be created; safe from any thread.
  void will_create();
  // Part index was created as file, or, when file is not open, could not be
  // created; safe from any thread.
  void part_created(PartIndex index, const platform::File& file);
  // The run succeeded: what it made stays.
  void keep() { kept_ = true; }

  // The outcome to report: an interruption wins over the failure it caused.
  // Also true of a work still to be committed: check platform::interrupted().
  Outcome settle(Outcome outcome) const;

 private:
  struct Made {
    PartIndex index;
    std::uint64_t device, inode;
  };
  platform::Directory folder_;
  Name set_entry_;
  Name part_name_;  // room for the name of any part, for the undo
  std::mutex mutex_;
  std::vector<Made> made_;
  std::size_t reserved_ = 0;  // creations under way, room made for each
  bool kept_ = false;
};

}  // namespace parts
