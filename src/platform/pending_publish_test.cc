/*
 * Runs publish_pending against a volume that is only two error codes and a log. The callbacks
 * append a word for each step and return the code chosen for it, so a case checks both the result
 * and the exact order of steps, including steps that must not happen.
 */
#include "platform/pending_publish.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// What a volume does with each step, and the steps as they were taken.
struct FakeVolume {
  // One code answers both lifting and setting again, so the table has no case where only the
  // second is refused.
  int refuse_deletion = 0;  // the reason for refusing any disposition, 0 to allow it
  int refuse_rename = 0;
  std::string steps;

  int publish(bool deletion_set) {
    return publish_pending(
        deletion_set,
        [&](bool on) {
          steps += on ? "set " : "clear ";
          return refuse_deletion;
        },
        [&] {
          steps += "rename ";
          return refuse_rename;
        });
  }
};

TEST(PublishPending, LiftsTheDeletionOnlyWhereItWasSet) {
  constexpr int kRefused = 50, kDenied = 5;
  const struct {
    const char* what;
    bool deletion_set;
    int refuse_deletion, refuse_rename;
    int result;
    std::string steps;
  } cases[] = {
      {"set, renamed", true, 0, 0, 0, "clear rename "},
      {"set, the rename fails: set again", true, 0, kDenied, kDenied, "clear rename set "},
      {"set, cannot be lifted: no rename", true, kRefused, 0, kRefused, "clear "},
      {"a volume that refused it: renamed all the same", false, kRefused, 0, 0, "rename "},
      {"a volume that refused it, the rename fails", false, kRefused, kDenied, kDenied, "rename "},
  };
  for (const auto& c : cases) {
    // A new volume for each case, since steps only grows.
    FakeVolume volume{c.refuse_deletion, c.refuse_rename, ""};
    EXPECT_EQ(volume.publish(c.deletion_set), c.result) << c.what;
    EXPECT_EQ(volume.steps, c.steps) << c.what;
  }
}

}  // namespace
}  // namespace platform
