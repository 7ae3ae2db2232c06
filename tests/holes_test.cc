// Sparse files split and joined through the built program: the joined file
// reads back byte for byte, and neither the parts nor the joined file take
// more disk space than the data they hold.
// test-labels: FileSystems/Holes.*/Tmpfs root
// test-labels: FileSystems/Holes.*/Xfs root serial
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cleave_process.h"
#include "mounts.h"
#include "parts/part_name.h"
#include "run_checks.h"
#include "scratch.h"

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kPart = 1440000;  // the menu's second size

struct Shape {
  const char* what;
  std::uint64_t length;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> data;  // offset, length
};

// The middle hole runs from 2 MiB to 6 MiB, across the boundaries of parts
// 1 to 4; the data of the first shape begins inside part 2.
const Shape kShapes[] = {
    {"hole at the start", 5 * kMiB, {{3 * kMiB, 2 * kMiB}}},
    {"hole in the middle", 7 * kMiB + 3, {{0, 2 * kMiB}, {6 * kMiB, kMiB + 3}}},
    {"hole at the end", 6 * kMiB, {{0, 2 * kMiB}}},
    {"all hole", 8 * kMiB, {}},
};

// The space the file takes once what it holds in memory is on the disk,
// so that st_blocks counts what was allocated. Only the file is flushed:
// a flush of its whole file system (syncfs) would wait for every other
// test's writes, and on a shared disk for everyone's.
std::uint64_t disk_use(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  struct stat info {};
  EXPECT_EQ(::fsync(fd), 0) << path;
  EXPECT_EQ(::fstat(fd, &info), 0) << path;
  ::close(fd);
  return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

// Where the files are: the scratch folder, a tmpfs, or an XFS image (whose
// writes past the end allocate ahead of the data, blocks that a length set
// over them afterwards keeps inside the file).
enum class Where { scratch_folder, tmpfs, xfs };

class Holes : public ::testing::TestWithParam<Where> {
 protected:
  void SetUp() override {
    if (GetParam() == Where::scratch_folder) return;
    auto why = GetParam() == Where::tmpfs ? tmpfs_.mount_tmpfs("64m") : tmpfs_.mount_image("400M", "mkfs.xfs -q");
    if (!why.empty()) GTEST_SKIP() << why;
    dir_ = tmpfs_.dir();
  }
  std::string path(const std::string& name) const { return dir_ + name; }
  const std::string& folder() const { return dir_; }

  Scratch scratch_;
  Mounted tmpfs_;
  std::string dir_ = scratch_.dir();
};

TEST_P(Holes, SplitAndJoinKeepThem) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.what);
    std::string bytes(shape.length, '\0');
    std::uint64_t data = 0;
    int fd = ::open(path("f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (auto [at, length] : shape.data) {
      std::string chunk = pattern_bytes(length, static_cast<unsigned>(at));
      bytes.replace(at, length, chunk);
      ASSERT_EQ(::pwrite(fd, chunk.data(), length, static_cast<off_t>(at)), static_cast<ssize_t>(length));
      data += length;
    }
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(shape.length)), 0);
    ::close(fd);

    run_to_fini(folder(), "f", "2\n");
    const std::uint64_t parts = (shape.length + kPart) / kPart;  // the last one may be empty
    std::uint64_t parts_use = 0;
    for (parts::PartIndex index = 0; index < parts; ++index) parts_use += disk_use(path(parts::part_name("f", index)));
    // A part boundary or a data edge inside a block costs that block.
    const std::uint64_t slack = (2 * parts + 4) * 4096;
    EXPECT_LE(parts_use, data + slack) << "the split filled holes";

    ASSERT_EQ(::unlink(path("f").c_str()), 0);
    run_to_fini(folder(), "f.c00", "");
    Scratch here(folder().substr(0, folder().size() - 1));
    EXPECT_EQ(here.read("f"), bytes);
    // XFS with shared blocks (a kernel copy of a part is a reflink there)
    // keeps a copy-on-write reservation of its extent size hint, 32 blocks
    // (128 KiB), counted in the file's blocks until the inode leaves memory:
    // gone after a remount, it fills no hole.
    const std::uint64_t reserved = GetParam() == Where::xfs ? 32 * 4096 : 0;
    EXPECT_LE(disk_use(path("f")), data + slack + reserved) << "the join filled holes";
    for (const auto& name : here.entries()) ::unlink(path(name).c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Holes, ::testing::Values(Where::scratch_folder, Where::tmpfs, Where::xfs),
                         [](const auto& info) {
                           return info.param == Where::scratch_folder ? "ScratchFolder"
                                  : info.param == Where::tmpfs        ? "Tmpfs"
                                                                      : "Xfs";
                         });

}  // namespace
