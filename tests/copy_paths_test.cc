// Splitting and joining through each way the kernel offers to copy: shared
// extents on a copy-on-write file system, in-kernel copies between file
// systems, and the fallbacks for pipes and devices.
// test-labels: XfsWithReflink.* serial root
// test-labels: CopyFallback.AcrossFileSystemsWithoutMounting serial
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "cleave_process.h"
#include "mounts.h"
#include "run_checks.h"
#include "scratch.h"

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// The free space of the file system that holds path, once what was written
// there has reached it: blocks of delayed allocation count only after that.
// Only that file system is flushed; a machine-wide sync would wait for every
// other test's writes as well.
std::uint64_t free_bytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd >= 0) {
    EXPECT_EQ(::syncfs(fd), 0) << path;
    ::close(fd);
  }
  struct statvfs info {};
  EXPECT_EQ(::statvfs(path.c_str(), &info), 0);
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

bool same_content(const std::string& a, const std::string& b) {
  std::ifstream one(a, std::ios::binary), other(b, std::ios::binary);
  std::string x(kMiB, '\0'), y(kMiB, '\0');
  while (one && other) {
    one.read(x.data(), kMiB);
    other.read(y.data(), kMiB);
    if (one.gcount() != other.gcount() || x.compare(0, one.gcount(), y, 0, other.gcount()) != 0) return false;
  }
  return one.eof() && other.eof();
}

void write_pattern(const std::string& path, std::uint64_t mebibytes) {
  std::ofstream out(path, std::ios::binary);
  for (unsigned i = 0; i < mebibytes; ++i) out << pattern_bytes(kMiB, i);
}

// A loop-mounted XFS image with reflink.
class XfsWithReflink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = xfs_.mount_image("2G", "mkfs.xfs -q -m reflink=1"); !why.empty()) GTEST_SKIP() << why;
    mount_ = xfs_.dir();
  }
  Scratch scratch_;
  Mounted xfs_;
  std::string mount_;
};

TEST_F(XfsWithReflink, BlockAlignedPartsShareExtentsBothWays) {
  const std::uint64_t length = 512 * kMiB;
  write_pattern(mount_ + "src", 512);
  std::uint64_t before = free_bytes(mount_);
  run_to_fini(mount_, "src", "3\n");
  std::uint64_t after_split = free_bytes(mount_);
  EXPECT_LE(before - after_split, length / 100) << "the split copied instead of sharing";

  ASSERT_EQ(::rename((mount_ + "src").c_str(), (mount_ + "src.orig").c_str()), 0);
  run_to_fini(mount_, "src.c00", "");
  EXPECT_LE(after_split - free_bytes(mount_), length / 100) << "the join copied instead of sharing";
  EXPECT_TRUE(same_content(mount_ + "src", mount_ + "src.orig"));
}

TEST_F(XfsWithReflink, UnalignedPartsAndAnotherFileSystemStillRoundTrip) {
  // The source lies on XFS, the parts beside a link to it on the scratch file system.
  write_pattern(mount_ + "src", 20);
  ASSERT_EQ(::symlink((mount_ + "src").c_str(), scratch_.path("link").c_str()), 0);
  run_to_fini(scratch_.dir(), "link", "2\n");
  EXPECT_EQ(scratch_.size("link.c00"), 1440000u);
  ASSERT_EQ(::unlink(scratch_.path("link").c_str()), 0);
  run_to_fini(scratch_.dir(), "link.c00", "");
  EXPECT_TRUE(same_content(scratch_.path("link"), mount_ + "src"));
}

TEST(CopyFallback, FifoSourceSplitsExactly) {
  Scratch scratch;
  ASSERT_EQ(::mkfifo(scratch.path("f").c_str(), 0644), 0);
  const std::string source = pattern_bytes(5000000, 7);
  std::thread writer([&] {
    int fd = ::open(scratch.path("f").c_str(), O_WRONLY);
    for (std::size_t at = 0; at < source.size();) {
      ssize_t n = ::write(fd, source.data() + at, std::min<std::size_t>(70000, source.size() - at));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  run_to_fini(scratch.dir(), "f", "2\n");
  writer.join();
  std::string joined;
  for (const char* part : {"f.c00", "f.c0001", "f.c0002", "f.c0003"}) joined += scratch.read(part);
  EXPECT_EQ(scratch.size("f.c0002"), 1440000u);
  EXPECT_EQ(joined, source);
  EXPECT_FALSE(scratch.exists("f.c0004"));
}

TEST(CopyFallback, CharacterDeviceSourceSplitsExactly) {
  Scratch scratch;
  ASSERT_EQ(::symlink("/dev/null", scratch.path("null").c_str()), 0);
  run_to_fini(scratch.dir(), "null", "3\n");
  EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"null", "null.c00"}));
  EXPECT_EQ(scratch.size("null.c00"), 0u);
}

TEST(CopyFallback, AcrossFileSystemsWithoutMounting) {
  struct statvfs shm {};
  if (::statvfs("/dev/shm", &shm) != 0) GTEST_SKIP() << "no /dev/shm";
  Scratch scratch;
  char pattern[] = "/dev/shm/cleave-test-XXXXXX";
  int fd = ::mkstemp(pattern);
  // A container may mount /dev/shm read-only, or without room for a file.
  if (fd < 0) GTEST_SKIP() << "can't create a file in /dev/shm: " << std::strerror(errno);
  const std::string source = pattern_bytes(4000000, 3);
  ASSERT_EQ(::write(fd, source.data(), source.size()), static_cast<ssize_t>(source.size()));
  ::close(fd);
  ASSERT_EQ(::symlink(pattern, scratch.path("f").c_str()), 0);
  run_to_fini(scratch.dir(), "f", "2\n");
  ::unlink(pattern);
  ASSERT_EQ(::unlink(scratch.path("f").c_str()), 0);
  run_to_fini(scratch.dir(), "f.c00", "");
  EXPECT_EQ(scratch.read("f"), source);
}

}  // namespace
