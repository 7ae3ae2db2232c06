// Running out of memory, or of threads, at any allocation or thread start of
// a split: what the run made is gone, or the set is whole. A binary of its
// own, because it replaces operator new and pthread_create for all it runs;
// Valgrind, which replaces operator new too, does not run it.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <new>

#include "parts/joiner.h"
#include "parts/part_name.h"
#include "parts/splitter.h"
#include "scratch.h"

namespace {

using Names = std::vector<std::string>;

// Every allocation from the countdown's end on fails, as when memory runs
// out; a thread start at the countdown's end fails alone, as at a process
// limit (ulimit -u) that another process's end lifts again.
long long allocations_left = -1;
bool allocation_failed = false;
bool thread_refused = false;
bool refuse_every_thread = false;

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
// Not inlined: GCC 12 at -O3 would see free() meet a pointer from operator
// new at the call site and warn of a mismatch that this pairing rules out.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// std::thread starts its threads here; the real pthread_create is the next
// one the loader finds.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  if (refuse_every_thread || allocations_left == 0) {
    if (allocations_left == 0) allocations_left = -1;
    thread_refused = true;
    return EAGAIN;
  }
  if (allocations_left > 0) --allocations_left;
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return real(thread, attributes, start, argument);
}

namespace {

// The parts of f in order, joined, or "" with a part missing.
std::string joined_parts(const Scratch& scratch, std::size_t count) {
  std::string joined;
  for (std::size_t index = 0; index < count; ++index) {
    const std::string name = parts::part_name("f", index);
    if (!scratch.exists(name)) return "";
    joined += scratch.read(name);
  }
  return joined;
}

TEST(OutOfMemory, AtAnyAllocationOrThreadStartLeavesNothingOfTheRunOrAWholeSet) {
  bool ever_failed = false;
  bool ever_carried_on = false;
  for (long long n = 0; n < 10000; ++n) {
    Scratch scratch;
    const std::string source = pattern_bytes(40);
    scratch.write("f", source);
    scratch.write("f.c0009", "an old part");
    const Names split_before = {"f", "f.c0009"};
    allocation_failed = thread_refused = false;
    allocations_left = n;
    bool threw = false;
    bool split = false;
    try {
      split = parts::split_file(scratch.path("f"), 4).ok();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    allocations_left = -1;
    if (!threw) {
      EXPECT_FALSE(allocation_failed) << "a failed allocation was swallowed at " << n;
      // A thread that could not start is done without: the set is whole.
      EXPECT_TRUE(split) << "thread start " << n;
      EXPECT_EQ(joined_parts(scratch, 11), source) << "thread start " << n;
      EXPECT_FALSE(scratch.exists("f.c0011"));
      if (!thread_refused) break;
      ever_carried_on = true;
      continue;
    }
    ever_failed = true;
    Names left = scratch.entries();
    // What the run made is gone; the old part it was to replace may be too.
    EXPECT_TRUE(left == split_before || left == Names{"f"}) << "allocation " << n << ": " << left.size() << " entries";
    EXPECT_EQ(scratch.read("f"), source);
  }
  EXPECT_TRUE(ever_failed);
  EXPECT_TRUE(ever_carried_on);
}

// No thread at all to be had: the split and the join run on the calling
// thread alone, with parts large enough to call for several workers. The
// writeback thread is started once per process, so this test sees its start
// fail only in a process of its own, as CTest runs it.
TEST(OutOfThreads, TheSplitAndTheJoinAreExactOnTheCallingThreadAlone) {
  Scratch scratch;
  const std::string source = pattern_bytes(5 * 300'000 + 123, 3);
  scratch.write("f", source);
  refuse_every_thread = true;
  thread_refused = false;
  const bool split = parts::split_file(scratch.path("f"), 300'000).ok();
  const bool refused_in_split = thread_refused;
  std::remove(scratch.path("f").c_str());
  const bool joined = split && parts::join_parts(scratch.path("f.c00")).ok();
  refuse_every_thread = false;
  EXPECT_TRUE(refused_in_split);
  ASSERT_TRUE(split);
  EXPECT_EQ(joined_parts(scratch, 6), source);
  ASSERT_TRUE(joined);
  EXPECT_EQ(scratch.read("f"), source);
}

}  // namespace
