/*
 * Picks exact or case-folding name comparison by the caller's flag.
 */
#include "platform/folder_case.h"

namespace platform {

bool names_match(NameView a, NameView b, bool case_sensitive) {
  return case_sensitive ? a == b : names_equal_ignoring_case(a, b);
}

}  // namespace platform
