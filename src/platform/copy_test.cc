// Positioned copies of sparse files, on the scratch folder's file system and
// on a tmpfs: the bytes read back the same, the holes stay holes.
// test-labels: FileSystems/SparseCopy.*/Tmpfs root
// test-labels: OverlappedCopy.* root
#include "platform/copy.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "mounts.h"
#include "platform/files_for_tests.h"
#include "scratch.h"

namespace {

using platform::CopyResult;
using platform::File;

// The status a caller takes through the handle before a copy that is given it.
platform::FileInfo status_of(const File& file) {
  platform::FileInfo info;
  EXPECT_TRUE(file.info(info));
  return info;
}

constexpr std::uint64_t kMiB = 1 << 20;

struct Region {
  std::uint64_t at, length;
};

// A sparse file's shape: its length and where its data lies.
struct Shape {
  const char* what;
  std::uint64_t length;
  std::vector<Region> data;
};

const Shape kShapes[] = {
    {"hole at the start", 5 * kMiB, {{3 * kMiB, 2 * kMiB}}},
    {"hole in the middle", 7 * kMiB, {{0, 2 * kMiB}, {6 * kMiB, kMiB}}},
    {"hole at the end", 5 * kMiB, {{0, 2 * kMiB}}},
    {"all hole", 8 * kMiB, {}},
};

// Writes a file of shape's length whose data regions hold a pattern.
std::string make_sparse(const std::string& path, const Shape& shape) {
  std::string bytes(shape.length, '\0');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  for (auto [at, length] : shape.data) {
    std::string data = pattern_bytes(length, static_cast<unsigned>(at));
    bytes.replace(at, length, data);
    EXPECT_EQ(::pwrite(fd, data.data(), length, static_cast<off_t>(at)), static_cast<ssize_t>(length));
  }
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(shape.length)), 0);
  // No sync: the blocks a file system has reserved for data not yet on disk
  // (delayed allocation: ext4, XFS, btrfs) count in st_blocks already, and
  // a sync of every file would take seconds on a busy disk.
  ::close(fd);
  return bytes;
}

std::uint64_t disk_use(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

std::uint64_t data_bytes(const Shape& shape) {
  std::uint64_t sum = 0;
  for (auto region : shape.data) sum += region.length;
  return sum;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

File open_for_writing(const std::string& path) {
  File file = platform::open_file_for_writing(platform::Name(path));
  EXPECT_TRUE(file && file.set_length(0)) << path;
  return file;
}

// The scratch folder's own file system, or a small tmpfs.
class SparseCopy : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) return;
    if (auto why = tmpfs_.mount_tmpfs("64m"); !why.empty()) GTEST_SKIP() << why;
    dir_ = tmpfs_.dir();
  }
  Scratch scratch_;
  Mounted tmpfs_;
  std::string dir_ = scratch_.dir();
};

// Parts of 1,441,792 bytes (a whole number of pages, so that a part's holes
// stay whole blocks) and 1,440,000 bytes (so that part boundaries fall
// inside blocks and inside holes), copied out and copied back into one file,
// by the plain copy and by one whose reads run ahead on a thread, as a join's.
TEST_P(SparseCopy, PartsAndTheirJoinKeepBytesAndHoles) {
  for (bool overlapped : {false, true}) {
    for (std::uint64_t part_size : {std::uint64_t{1441792}, std::uint64_t{1440000}}) {
      for (const Shape& shape : kShapes) {
        SCOPED_TRACE(std::string(shape.what) + ", parts of " + std::to_string(part_size) +
                     (overlapped ? ", reads ahead" : ""));
        platform::OverlappedReads reads;
        const std::string bytes = make_sparse(dir_ + "src", shape);
        File source = platform::open_file_for_reading(platform::Name(dir_ + "src"));
        ASSERT_TRUE(source);
        File joined = open_for_writing(dir_ + "joined");
        std::uint64_t parts_use = 0;
        std::size_t count = 0;
        for (std::uint64_t at = 0; at < shape.length; at += part_size, ++count) {
          const std::string name = dir_ + "part" + std::to_string(count);
          {
            File part = open_for_writing(name);
            CopyResult copy = platform::copy_range(source, status_of(source), at, part, 0, part_size);
            std::uint64_t expected = std::min(part_size, shape.length - at);
            EXPECT_EQ(copy.copied, expected);
            EXPECT_EQ(copy.stop, expected == part_size ? CopyResult::Stop::limit : CopyResult::Stop::end_of_source);
          }
          EXPECT_EQ(read_all(name), bytes.substr(at, part_size));
          parts_use += disk_use(name);
          File part = platform::open_file_for_reading(platform::Name(name));
          CopyResult back = overlapped
                                ? platform::copy_range(part, status_of(part), 0, joined, at, part_size + 1, reads)
                                : platform::copy_range(part, status_of(part), 0, joined, at, part_size + 1);
          EXPECT_EQ(back.stop, CopyResult::Stop::end_of_source);
          ::unlink(name.c_str());
        }
        // Closed, so that blocks allocated ahead of the writes (XFS) are let go.
        ASSERT_TRUE(joined.close());
        EXPECT_EQ(read_all(dir_ + "joined"), bytes);
        // Each boundary inside a hole may cost the block around it.
        const std::uint64_t slack = (2 * count + 2) * 4096;
        EXPECT_LE(parts_use, data_bytes(shape) + slack);
        EXPECT_LE(disk_use(dir_ + "joined"), data_bytes(shape) + slack);
        ::unlink((dir_ + "joined").c_str());
      }
    }
  }
}

// A destination that already holds bytes where the source has a hole must
// read back as the source, not as what it held.
TEST_P(SparseCopy, HoleOverOldContentReadsAsZeros) {
  const Shape& shape = kShapes[1];
  const std::string bytes = make_sparse(dir_ + "src", shape);
  const std::string old(shape.length + 100, 'x');
  Scratch(dir_.substr(0, dir_.size() - 1)).write("out", old);
  File source = platform::open_file_for_reading(platform::Name(dir_ + "src"));
  File out = platform::open_file_for_writing(platform::Name(dir_ + "out"));
  CopyResult copy = platform::copy_range(source, status_of(source), 0, out, 0, shape.length);
  EXPECT_EQ(copy.copied, shape.length);
  out.close();
  EXPECT_EQ(read_all(dir_ + "out"), bytes + old.substr(shape.length));
}

// A source cut short into its hole while it is copied (another program
// truncates it) ends the copy early, where its data ends: its lost bytes
// must not come out as a hole, which would read back as zeros.
TEST_P(SparseCopy, SourceCutShortIntoItsHoleEndsTheCopyEarly) {
  const Shape& shape = kShapes[1];  // data up to 2 MiB, a hole up to 6 MiB, data to 7 MiB
  for (bool overlapped : {false, true}) {
    SCOPED_TRACE(overlapped ? "reads ahead" : "plain");
    platform::OverlappedReads reads;
    make_sparse(dir_ + "src", shape);
    File source = platform::open_file_for_reading(platform::Name(dir_ + "src"));
    File out = open_for_writing(dir_ + "out");
    bool cut = false;
    auto cut_short = [&](std::uint64_t) {
      if (cut) return;
      cut = true;
      EXPECT_EQ(::truncate((dir_ + "src").c_str(), static_cast<off_t>(4 * kMiB)), 0);
    };
    CopyResult copy = overlapped
                          ? platform::copy_range(source, status_of(source), 0, out, 0, shape.length, reads, cut_short)
                          : platform::copy_range(source, status_of(source), 0, out, 0, shape.length, cut_short);
    ASSERT_TRUE(cut);
    EXPECT_EQ(copy.stop, CopyResult::Stop::end_of_source);
    EXPECT_EQ(copy.copied, 2 * kMiB);
  }
}

// copy_bytes takes a regular source as copy_range does, from the current
// positions, and leaves both positions past what it copied.
TEST_P(SparseCopy, StreamCopyOfARegularFileKeepsHolesAndMovesOn) {
  const Shape& shape = kShapes[1];
  const std::string bytes = make_sparse(dir_ + "src", shape);
  File source = platform::open_file_for_reading(platform::Name(dir_ + "src"));
  File out = open_for_writing(dir_ + "out");
  std::uint64_t total = 0;
  for (;;) {
    CopyResult copy = platform::copy_bytes(source, out, 3 * kMiB + 5);
    total += copy.copied;
    if (copy.stop != CopyResult::Stop::limit) break;
  }
  EXPECT_EQ(total, shape.length);
  ASSERT_TRUE(out.close());
  EXPECT_EQ(read_all(dir_ + "out"), bytes);
  EXPECT_LE(disk_use(dir_ + "out"), data_bytes(shape) + 4 * 4096);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SparseCopy, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tmpfs" : "ScratchFolder"; });

// One reader ahead of the copies of a join, through copies that end early:
// the disk fills in the middle of a copy (a short write, then ENOSPC), a
// part is shorter than its copy asks. Each says how far it got, and the
// next copy on the same reader gets its own bytes, none left over.
TEST(OverlappedCopy, CopiesThatEndEarlyLeaveTheReaderReadyForTheNext) {
  Mounted disk;
  if (auto why = disk.mount_tmpfs("4m"); !why.empty()) GTEST_SKIP() << why;
  Scratch scratch;
  const std::string bytes = pattern_bytes(6 * kMiB + 123, 9);
  scratch.write("src", bytes);
  File source = platform::open_file_for_reading(platform::Name(scratch.path("src")));
  ASSERT_TRUE(source);
  platform::OverlappedReads reads;
  struct Case {
    const char* what;
    std::uint64_t from, to, limit;
    CopyResult::Stop stop;
  };
  // Offsets inside pages, as a join of 1,440,000-byte parts has them.
  const Case cases[] = {
      {"the disk fills", 1000, 777, 5 * kMiB, CopyResult::Stop::write_failed},
      {"a clean copy after it", 5000, 1440000, kMiB + 4321, CopyResult::Stop::limit},
      {"the source ends first", 5 * kMiB + 77, 3333, 2 * kMiB, CopyResult::Stop::end_of_source},
      {"a clean copy after that", 0, 0, 2 * kMiB, CopyResult::Stop::limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out_path = disk.path("out");
    File out = open_for_writing(out_path);
    CopyResult copy = platform::copy_range(source, status_of(source), c.from, out, c.to, c.limit, reads);
    out.close();
    EXPECT_EQ(copy.stop, c.stop);
    const std::string written = read_all(out_path);
    ASSERT_GE(written.size(), c.to);
    if (c.stop == CopyResult::Stop::write_failed) {
      EXPECT_EQ(copy.error, ENOSPC);
      // It stopped in the middle, after whole blocks; what it counts is there.
      EXPECT_GT(copy.copied, std::uint64_t{256} << 10);
      EXPECT_LE(c.to + copy.copied, written.size());
    } else {
      EXPECT_EQ(copy.copied, std::min<std::uint64_t>(c.limit, bytes.size() - c.from));
      EXPECT_EQ(written.size(), c.to + copy.copied);
    }
    EXPECT_EQ(written.substr(c.to), bytes.substr(c.from, written.size() - c.to));
    ::unlink(out_path.c_str());
  }
}

// Several threads copying from one source at once, each into its own file,
// as a parallel split does.
TEST(CopyRange, ThreadsSharingOneSourceEachGetTheirOwnBytes) {
  Scratch scratch;
  const std::size_t part = 1440000, parts = 12;
  const std::string bytes = pattern_bytes(part * parts - 777, 5);
  scratch.write("src", bytes);
  File source = platform::open_file_for_reading(platform::Name(scratch.path("src")));
  const platform::FileInfo info = status_of(source);
  std::vector<CopyResult> results(parts);
  std::vector<std::thread> workers;
  for (std::size_t index = 0; index < parts; ++index) {
    workers.emplace_back([&, index] {
      File out = open_for_writing(scratch.path(std::to_string(index) + ".out"));
      results[index] = platform::copy_range(source, info, index * part, out, 0, part);
    });
  }
  for (auto& worker : workers) worker.join();
  for (std::size_t index = 0; index < parts; ++index) {
    // Each copy says what it did: a whole part up to its limit, the last
    // one short, up to the source's end.
    const bool last = index + 1 == parts;
    EXPECT_EQ(results[index].copied, last ? part - 777 : part) << index;
    EXPECT_EQ(results[index].stop, last ? CopyResult::Stop::end_of_source : CopyResult::Stop::limit) << index;
    EXPECT_EQ(scratch.read(std::to_string(index) + ".out"), bytes.substr(index * part, part)) << index;
  }
}

}  // namespace
