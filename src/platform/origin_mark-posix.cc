#include "platform/origin_mark.h"

namespace platform {

// POSIX files carry no such mark.
void OriginMarks::add(const Name&) {}

void OriginMarks::carry_to(File&) const {}

}  // namespace platform
