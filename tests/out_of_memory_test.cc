// Running out of memory at any allocation of a split: what the run made is
// gone. A binary of its own, because it replaces operator new for all it
// runs; Valgrind, which replaces it too, does not run it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "parts/splitter.h"
#include "scratch.h"

namespace {

using Names = std::vector<std::string>;

// Every allocation from the countdown's end on fails, as when memory runs out.
long long allocations_left = -1;
bool allocation_failed = false;

}  // namespace

void* operator new(std::size_t size) {
  if (allocations_left == 0) {
    allocation_failed = true;
    throw std::bad_alloc();
  }
  if (allocations_left > 0) --allocations_left;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(OutOfMemory, AtAnyAllocationLeavesNothingOfTheRun) {
  bool ever_failed = false;
  for (long long n = 0; n < 10000; ++n) {
    Scratch scratch;
    const std::string source = pattern_bytes(40);
    scratch.write("f", source);
    scratch.write("f.c0009", "an old part");
    const Names split_before = {"f", "f.c0009"};
    allocation_failed = false;
    allocations_left = n;
    bool threw = false;
    try {
      parts::split_file(scratch.path("f"), 4);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    allocations_left = -1;
    if (!threw) {
      EXPECT_FALSE(allocation_failed) << "a failed allocation was swallowed at " << n;
      break;
    }
    ever_failed = true;
    Names left = scratch.entries();
    // What the run made is gone; the old part it was to replace may be too.
    EXPECT_TRUE(left == split_before || left == Names{"f"}) << "allocation " << n << ": " << left.size() << " entries";
    EXPECT_EQ(scratch.read("f"), source);
  }
  EXPECT_TRUE(ever_failed);
}

}  // namespace
