#include "parts/run_guard.h"

#include "platform/files.h"
#include "platform/signals.h"

namespace parts {

RunGuard::RunGuard() { platform::catch_interruptions(); }

RunGuard::~RunGuard() {
  if (!kept_ && !set_name_.empty()) {
    // A part this run took an index for but had not yet created is an old
    // part of that name; it goes too, as it could only confuse a join.
    // Names are built in room reserved up front: running out of memory is
    // one of the ways out that must be undone.
    PartIndex end = parts_end_.load();
    for (PartIndex index = 1; index < end; ++index) {
      part_name_.assign(set_name_);
      part_name_.append(part_suffix(index));
      platform::remove_name(part_name_);
    }
  }
  platform::release_interruptions();
}

void RunGuard::own_parts_of(const Name& set_name) {
  set_name_ = set_name;
  // The longest suffix, ".c" and 20 digits, fits in it as well.
  part_name_.reserve(set_name.size() + 24);
}

void RunGuard::part_made(PartIndex index) {
  PartIndex end = parts_end_.load();
  while (end < index + 1 && !parts_end_.compare_exchange_weak(end, index + 1)) {
  }
}

Outcome RunGuard::settle(Outcome outcome) const {
  // A call cut short by the interruption fails; the interruption is what
  // counts. Work that was complete before it came stands.
  if (int sig = platform::interrupted(); sig != 0 && !outcome.ok()) return {"", sig};
  return outcome;
}

}  // namespace parts
