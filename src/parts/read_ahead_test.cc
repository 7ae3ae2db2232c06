/*
 * Checks that PartReadAhead opens parts ahead of demand within a bounded window and hands them out
 * in order. Each part file is as many bytes long as its index, so the size of a taken file shows
 * which part it is. The opener counts its calls and the highest index asked for; it captures its
 * Parts, which must outlive the reader.
 */
#include "parts/read_ahead.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/files_for_tests.h"
#include "scratch.h"

namespace parts {
namespace {

using platform::File;
using platform::FileInfo;

// Parts p1 ... pN of i bytes each, opened through a counting opener.
struct Parts {
  explicit Parts(PartIndex count, PartIndex missing = 0) {
    for (PartIndex index = 1; index <= count; ++index)
      if (index != missing) scratch.write(std::string("p").append(std::to_string(index)), std::string(index, 'x'));
  }
  PartReadAhead::Opener opener() {
    return [this](PartIndex index) {
      // Raises highest to index but never lowers it: a failed exchange reloads seen, and the loop
      // ends once seen is at least index.
      PartIndex seen = highest.load();
      while (seen < index && !highest.compare_exchange_weak(seen, index)) {
      }
      ++opens;
      return platform::open_file_for_reading(scratch.path(std::string("p").append(std::to_string(index))), true);
    };
  }
  // Waits up to 5 s for the opener to reach index.
  bool reaches(PartIndex index) {
    for (int i = 0; i < 500 && highest < index; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return highest >= index;
  }
  Scratch scratch;
  std::atomic<PartIndex> highest{0};
  std::atomic<int> opens{0};
};

// 0 means not open or not readable; no part has that size, as indexes start at 1.
std::uint64_t size_of(const File& file) {
  FileInfo info;
  return file && file.info(info) ? info.size : 0;
}

TEST(ReadAhead, OpensAWindowOfPartsAheadAndGivesEachInOrder) {
  Parts parts(40);
  PartReadAhead ahead(1, 40, 4096, parts.opener());
  // Parts 1 ... 16 are opened before they are asked for, and no more: the
  // window bounds the open files.
  EXPECT_TRUE(parts.reaches(16)) << parts.highest;
  // Reaching 16 proves only the lower bound; the pause gives a 17th open time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(parts.highest, 16u);
  for (PartIndex index = 1; index <= 40; ++index) EXPECT_EQ(size_of(ahead.take(index)), index);
  EXPECT_EQ(parts.opens, 40);
}

TEST(ReadAhead, LargePartsAreOpenedFewerAhead) {
  Parts parts(10);
  PartReadAhead ahead(1, 10, 15728640, parts.opener());
  EXPECT_TRUE(parts.reaches(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(parts.highest, 2u);  // 32 MiB ahead: two parts of 15 MiB
  for (PartIndex index = 1; index <= 10; ++index) EXPECT_EQ(size_of(ahead.take(index)), index);
}

TEST(ReadAhead, AFailedOpenShowsWhenItsPartIsTaken) {
  Parts parts(8, 5);
  PartReadAhead ahead(1, 8, 4096, parts.opener());
  for (PartIndex index = 1; index <= 4; ++index) EXPECT_EQ(size_of(ahead.take(index)), index);
  File missing = ahead.take(5);
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  EXPECT_EQ(size_of(ahead.take(6)), 6u);
}

TEST(ReadAhead, AJoinThatStopsEarlyOpensNoMoreThanTheWindow) {
  Parts parts(100);
  {
    // The inner scope destroys the reader before opens is read. The bound of 17 is part 1, taken,
    // plus the 16 ahead of it.
    PartReadAhead ahead(1, 100'000, 4096, parts.opener());
    EXPECT_EQ(size_of(ahead.take(1)), 1u);
    parts.reaches(16);
  }
  EXPECT_LE(parts.opens, 17);
}

}  // namespace
}  // namespace parts
