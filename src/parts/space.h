// The space a run will take on its folder's file system, reckoned before a
// byte is written, so that a run bound to meet a full disk is refused whole
// instead of failing after minutes of writing (and, for a re-split, after the
// old set is gone). Reckoned on the safe side: every file's data rounded up
// to whole blocks, holes only where the file system keeps them, and space
// counted as coming back only where it does so in time.
#pragma once

#include <cstdint>
#include <vector>

#include "parts/part_name.h"
#include "platform/files.h"

namespace parts {

// A split's parts, written in the order of their indexes.
class SplitSpace {
 public:
  // source_size bytes cut into parts of part_size, of which the source's
  // file system holds source_allocated (less where it has holes).
  SplitSpace(const platform::FreeSpace& space, std::uint64_t source_size, std::uint64_t source_allocated,
             std::uint64_t part_size);
  // Copies at offsets on a block share the source's blocks (a reflink).
  void shares_blocks();
  // An old part at index, of allocated bytes, is removed as the new part at
  // index is made. Only those between the first (held open to the end) and
  // the new last one (the stale ones go after the writing) count.
  void old_part(PartIndex index, std::uint64_t allocated);
  // The most the run holds beyond what the file system held at the start.
  std::uint64_t needed() const;
  // The same where no old part gives its space back.
  std::uint64_t needed_beside_old_parts() const { return new_up_to(last_); }

 private:
  // What the new parts 0 to index take together.
  std::uint64_t new_up_to(PartIndex index) const;
  std::uint64_t block_, per_file_, part_size_, last_size_;
  PartIndex last_;
  bool shared_all_ = false, shared_first_ = false;  // which parts share the source's blocks
  std::uint64_t sparse_bound_;                      // what all parts take at most where the source has holes
  // The old parts' space, summed over runs of width_ indexes: the memory
  // stays flat at any part count, and the peak is reckoned at each run's end
  // against what came back before it, never less than it is.
  PartIndex width_;
  std::vector<std::uint64_t> given_back_;
};

// What a joined file of total bytes takes: its data rounded up to whole
// blocks.
std::uint64_t join_space(const platform::FreeSpace& space, std::uint64_t total);

// The same, reckoned part by part from what each holds (holes left out) and
// whether it shares its blocks with the result: looked at only when the plain
// reckoning does not fit.
class JoinSpace {
 public:
  JoinSpace(const platform::FreeSpace& space, std::uint64_t part_size);
  // The next part holds size bytes, of which its file system keeps
  // allocated; shared: the result may share its blocks.
  void part(std::uint64_t size, std::uint64_t allocated, bool shared);
  std::uint64_t needed() const { return needed_; }

 private:
  std::uint64_t block_, part_size_;
  std::uint64_t needed_;
};

// Whether space is not to be had: needed more than available.
inline bool too_little(const platform::FreeSpace& space, std::uint64_t needed) { return needed > space.available; }

}  // namespace parts
