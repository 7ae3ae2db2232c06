#include "parts/run_guard.h"

#include <algorithm>

#include "platform/signals.h"

namespace parts {

RunGuard::RunGuard() { platform::catch_interruptions(); }

RunGuard::~RunGuard() {
  if (!kept_ && folder_) {
    // Names are built in room reserved up front: running out of memory is
    // one of the ways out that must be undone.
    for (const Made& made : made_) {
      part_name_.assign(set_entry_);
      part_name_.append(part_suffix(made.index));
      platform::FileStatus there = folder_.status(part_name_, false);
      if (there.kind == platform::FileStatus::Kind::regular && there.device == made.device && there.inode == made.inode)
        folder_.remove(part_name_);
    }
  }
  platform::release_interruptions();
}

void RunGuard::own_parts_of(const platform::Directory& folder, const Name& set_entry) {
  folder_ = folder;
  set_entry_ = set_entry;
  // The longest suffix, ".c" and 20 digits, fits in it as well.
  part_name_.reserve(set_entry.size() + 24);
}

void RunGuard::will_create() {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::size_t needed = made_.size() + reserved_ + 1;
  if (made_.capacity() < needed) made_.reserve(std::max(needed, 2 * made_.capacity()));
  ++reserved_;
}

void RunGuard::part_created(PartIndex index, const platform::File& file) {
  platform::FileInfo info;
  bool known = file && file.info(info);
  std::lock_guard<std::mutex> hold(mutex_);
  --reserved_;
  if (known) made_.push_back({index, info.device, info.inode});
}

Outcome RunGuard::settle(Outcome outcome) const {
  // A call cut short by the interruption fails; the interruption is what
  // counts. Work that was complete before it came stands.
  if (int sig = platform::interrupted(); sig != 0 && !outcome.ok()) return {"", sig};
  return outcome;
}

}  // namespace parts
