/*
 * Lifts the deletion, renames, and after a failed rename sets the deletion again but returns the
 * rename's error.
 */
#include "platform/pending_publish.h"

namespace platform {

int publish_pending(bool deletion_set, const std::function<int(bool on)>& set_deletion,
                    const std::function<int()>& rename) {
  if (deletion_set) {
    if (int error = set_deletion(false)) return error;
  }
  int error = rename();
  if (error != 0 && deletion_set) set_deletion(true);
  return error;
}

}  // namespace platform
