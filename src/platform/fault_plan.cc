#include "platform/fault_plan.h"

#include <atomic>

namespace platform {
namespace {

// Set before a run starts and cleared after it ends, by the test's thread;
// the flag keeps the product's calls to one relaxed load.
FaultPlan& plan() {
  static FaultPlan current;
  return current;
}
std::atomic<bool> has_plan{false};

}  // namespace

void set_fault_plan(FaultPlan new_plan) {
  has_plan = static_cast<bool>(new_plan);
  plan() = std::move(new_plan);
}

int planned_fault(Operation op) {
  if (!has_plan.load(std::memory_order_relaxed)) return 0;
  return plan()(op);
}

}  // namespace platform
