// A crash right after a join into a new name, for real: an ext4 image
// mounted in the test's own folder is shut down as a power cut would, its
// journal flushed but no data written back, once the join said fini. The
// file under the final name must then be missing, short, or whole: never
// of full size with wrong bytes.
// test-labels: CrashAfterJoin.* serial root
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "run_checks.h"
#include "scratch.h"
#include "work_in_progress.h"

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

class CrashAfterJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "loop-mounting needs root";
    if (std::system("command -v mkfs.ext4 >/dev/null && command -v xfs_io >/dev/null") != 0)
      GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) or xfs_io (xfsprogs) is not installed";
    image_ = scratch_.path("ext4.img");
    mount_ = scratch_.path("mnt");
    ASSERT_EQ(::mkdir(mount_.c_str(), 0755), 0);
    ASSERT_EQ(std::system(("truncate -s 512M " + image_ + " && mkfs.ext4 -q -F " + image_).c_str()), 0);
    if (!mount()) GTEST_SKIP() << "mounting a loop device is not permitted here";
  }
  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(std::system(("umount " + mount_).c_str()), 0) << "could not unmount " << mount_;
    }
  }
  bool mount() {
    mounted_ = std::system(("mount -o loop " + image_ + " " + mount_ + " 2>/dev/null").c_str()) == 0;
    return mounted_;
  }
  // The power cut: what the journal holds stays, dirty data is lost.
  void crash_and_remount() {
    ASSERT_EQ(std::system(("xfs_io -x -c 'shutdown -f' " + mount_).c_str()), 0);
    ASSERT_EQ(std::system(("umount " + mount_).c_str()), 0);
    mounted_ = false;
    ASSERT_TRUE(mount());
  }
  std::string in_mount(const std::string& name) const { return mount_ + "/" + name; }

  Scratch scratch_;
  std::string image_, mount_;
  bool mounted_ = false;
};

TEST_F(CrashAfterJoin, NeverLeavesAFullSizeFileWithWrongBytes) {
  const struct {
    const char* what;
    std::uint64_t last_data, last_size;  // of the last part; past its data a hole
  } cases[] = {
      {"dense parts and an empty last one", 0, 0},
      {"a set that ends in a hole", 4 * kMiB, 12 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const char* names[] = {"f.c00", "f.c0001", "f.c0002", "f.c0003", "f.c0004"};
    for (unsigned index = 0; index < 4; ++index) write_dense(in_mount(names[index]), 16 * kMiB, index);
    write_dense(in_mount("f.c0004"), c.last_data, 9);
    ASSERT_EQ(::truncate(in_mount("f.c0004").c_str(), static_cast<off_t>(c.last_size)), 0);
    const std::uint64_t total = 64 * kMiB + c.last_size;
    const std::string expected = scratch_.path("expected");
    std::string parts;
    for (const char* name : names) parts.append(" ").append(in_mount(name));
    ASSERT_EQ(std::system(("cat" + parts + " > " + expected + " && sync -f " + mount_).c_str()), 0);

    run_to_fini(mount_, "f.c00", "");
    crash_and_remount();

    struct stat joined {};
    if (::stat(in_mount("f").c_str(), &joined) == 0 && static_cast<std::uint64_t>(joined.st_size) >= total) {
      EXPECT_EQ(static_cast<std::uint64_t>(joined.st_size), total);
      EXPECT_TRUE(same_bytes(in_mount("f"), expected)) << "a full-size f with wrong bytes";
    }
    EXPECT_EQ(std::system(("rm -f " + mount_ + "/f*").c_str()), 0);
  }
}

}  // namespace
