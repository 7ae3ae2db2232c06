// A crash right after a join into a new name, or a split, for real: an
// ext4 or XFS image mounted in the test's own folder is shut down as a
// power cut would, its journal flushed but no data written back, once the
// run said fini and another program forced a file of its own (a commit of
// the journal, which may carry the sizes of files whose data is still in
// memory). The file under the final name must then be missing, short, or
// whole: never of full size with wrong bytes; a set must be refused by the
// join or join whole. Several rounds each: what a crash leaves depends on
// how far the writeback got.
// test-labels: CrashAfterJoin.* serial root
// test-labels: FileSystems/CrashAfterSplit.* serial root
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>

#include "cleave_process.h"
#include "run_checks.h"
#include "scratch.h"
#include "work_in_progress.h"

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// An image of one file system, made by mkfs (given the image's path last)
// and mounted in the test's own folder, that a test can crash.
class CrashImage : public ::testing::Test {
 protected:
  // "" once mounted, else why the test cannot run.
  std::string make(const std::string& mkfs, const std::string& options = "") {
    options_ = options;
    if (::geteuid() != 0) return "loop-mounting needs root";
    const std::string program = mkfs.substr(0, mkfs.find(' '));
    if (std::system(("command -v " + program + " >/dev/null && command -v xfs_io >/dev/null").c_str()) != 0)
      return program + " or xfs_io (xfsprogs) is not installed";
    image_ = scratch_.path("image");
    mount_ = scratch_.path("mnt");
    if (::mkdir(mount_.c_str(), 0755) != 0) return "cannot make the mount point";
    if (std::system(("truncate -s 512M " + image_ + " && " + mkfs + " " + image_ + " >/dev/null").c_str()) != 0)
      return mkfs + " failed";
    if (!mount()) return "mounting a loop device is not permitted here";
    return "";
  }
  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(std::system(("umount " + mount_).c_str()), 0) << "could not unmount " << mount_;
    }
  }
  bool mount() {
    const std::string options = options_.empty() ? "loop" : "loop," + options_;
    mounted_ = std::system(("mount -o " + options + " " + image_ + " " + mount_ + " 2>/dev/null").c_str()) == 0;
    return mounted_;
  }
  // Another program's fsync, then the power cut: what the journal holds
  // stays, dirty data is lost.
  void crash_and_remount() {
    ASSERT_EQ(std::system(("xfs_io -f -c 'pwrite -q 0 1' -c fsync " + mount_ + "/other").c_str()), 0);
    ASSERT_EQ(std::system(("xfs_io -x -c 'shutdown -f' " + mount_).c_str()), 0);
    ASSERT_EQ(std::system(("umount " + mount_).c_str()), 0);
    mounted_ = false;
    ASSERT_TRUE(mount());
  }
  std::string in_mount(const std::string& name) const { return mount_ + "/" + name; }

  Scratch scratch_;
  std::string image_, mount_, options_;
  bool mounted_ = false;
};

constexpr int kRounds = 6;

class CrashAfterJoin : public CrashImage {
 protected:
  void SetUp() override {
    if (auto why = make("mkfs.ext4 -q -F"); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(CrashAfterJoin, NeverLeavesAFullSizeFileWithWrongBytes) {
  const struct {
    const char* what;
    std::uint64_t last_data, last_size;  // of the last part; past its data a hole
  } cases[] = {
      {"dense parts and an empty last one", 0, 0},
      {"a set that ends in a hole", 4 * kMiB, 12 * kMiB},
  };
  for (int round = 0; round < kRounds; ++round)
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(round);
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
    EXPECT_EQ(std::system(("rm -f " + mount_ + "/f* " + mount_ + "/other").c_str()), 0);
  }
}

// The split names its first part only once what a crash could cut is on
// disk: after the crash the set is either refused by the join or joins to
// the source, byte for byte.
struct Medium {
  const char* name;
  const char* mkfs;
  const char* options;  // of the mount
  // Whether every part is forced before the first part's name, so that the
  // set is whole after the crash, never refused.
  bool whole;
  // Printed by its name (GoogleTest would print its bytes, padding and all).
  friend void PrintTo(const Medium& medium, std::ostream* out) { *out << medium.name; }
};

class CrashAfterSplit : public CrashImage, public ::testing::WithParamInterface<Medium> {};

TEST_P(CrashAfterSplit, LeavesASetThatIsRefusedOrJoinsWhole) {
  if (auto why = make(GetParam().mkfs, GetParam().options); !why.empty()) GTEST_SKIP() << why;
  // Twelve 16 MiB parts and a last one: their writeback is still under way
  // when fini comes, where it is not waited for.
  const std::uint64_t total = 192 * kMiB + 5 * kMiB + 123;
  const std::string expected = scratch_.path("expected");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    write_dense(in_mount("f"), total, 4);
    ASSERT_EQ(std::system(("cp " + in_mount("f") + " " + expected + " && sync -f " + mount_).c_str()), 0);

    run_to_fini(mount_, "f", "1\n" + std::to_string(16 * kMiB) + "\n");
    crash_and_remount();

    struct stat first {};
    const bool named = ::stat(in_mount("f.c00").c_str(), &first) == 0;
    if (GetParam().whole) {
      EXPECT_TRUE(named) << "fini came before the first part's name was on the disk";
    }
    if (named) {  // else no set: nothing to join
      ASSERT_EQ(::unlink(in_mount("f").c_str()), 0);
      CleaveProcess join(in_folder(mount_, {"f.c00"}));
      join.settle();
      if (GetParam().whole) {
        EXPECT_EQ(join.errors(), "") << "fini came before every part was on the disk";
      }
      if (join.errors().empty()) {
        EXPECT_EQ(join.output(), "fini\n");
        EXPECT_TRUE(same_bytes(in_mount("f"), expected)) << "a set that joins to other bytes";
      } else {
        EXPECT_EQ(join.output(), "");
      }
      join.stop();
    }
    ASSERT_EQ(std::system(("rm -f " + mount_ + "/f* " + mount_ + "/other").c_str()), 0);
  }
}

// Every part is forced before the first part's name, so the set is whole:
// on ext4 as mounted by default (dioread_nolock), with nodioread_nolock,
// and on XFS.
INSTANTIATE_TEST_SUITE_P(FileSystems, CrashAfterSplit,
                         ::testing::Values(Medium{"Ext4", "mkfs.ext4 -q -F", "", true},
                                           Medium{"Ext4NoDioreadNolock", "mkfs.ext4 -q -F", "nodioread_nolock", true},
                                           Medium{"Xfs", "mkfs.xfs -q -f", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
