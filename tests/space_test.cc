// A split or a join on a medium too full for it, through the built program on
// real loop images: the run is refused before a byte is written, with how
// much it needs and how much is free, and an old set stays whole; what fits
// once holes and the space of replaced parts are counted goes ahead. A set on
// a read-only medium is joined onto another disk through links to its parts.
// test-labels: *FullMedium.* serial root
// test-labels: ReadOnlyMedium.* serial root
// test-labels: HolesNotKept.* serial root
// test-labels: FewInodes.* serial root
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>

#include "cleave_process.h"
#include "mounts.h"
#include "parts/part_name.h"
#include "run_checks.h"
#include "scratch.h"
#include "work_in_progress.h"

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

struct Medium {
  const char* name;
  const char* size;
  const char* mkfs;
  bool gives_back_at_once;  // a removed file's blocks are free again at once
};

const Medium kMedia[] = {
    {"Ext4", "128M", "mkfs.ext4 -q -F", true},
    {"Xfs", "320M", "mkfs.xfs -q", false},
    {"Btrfs", "256M", "mkfs.btrfs -q", false},
};

void PrintTo(const Medium& medium, std::ostream* out) { *out << medium.name; }

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// length bytes of from, from offset at, as the file to.
void copy_range(const std::string& from, std::uint64_t at, std::uint64_t length, const std::string& to) {
  ASSERT_TRUE(shell("dd status=none iflag=skip_bytes,count_bytes bs=1M skip=" + std::to_string(at) +
                    " count=" + std::to_string(length) + " if=" + quoted(from) + " of=" + quoted(to)));
}

// Whether to holds the length bytes of from at offset at.
bool holds_range(const std::string& from, std::uint64_t at, std::uint64_t length, const std::string& to) {
  return shell("cmp -s -n " + std::to_string(length) + " -i " + std::to_string(at) + ":0 " + quoted(from) + " " +
               quoted(to));
}

class FullMedium : public ::testing::TestWithParam<Medium> {
 protected:
  void SetUp() override {
    if (auto why = disk_.mount_image(GetParam().size, GetParam().mkfs); !why.empty()) GTEST_SKIP() << why;
    ::rmdir(disk_.path("lost+found").c_str());
    room_ = available();
  }
  // The files made for the case on the disk, as a stick's are before a run:
  // btrfs counts data not yet written back as free.
  void settle() { shell("sync -f " + quoted(disk_.dir())); }
  // What an ordinary process may still write there, the blocks in flight
  // written out first (a removal on XFS or btrfs gives its space back later).
  std::uint64_t available() {
    settle();
    struct statvfs room {};
    EXPECT_EQ(::statvfs(disk_.dir().c_str(), &room), 0);
    return static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
  }
  // A size of about share of the room, in whole MiB.
  std::uint64_t of_room(double share) {
    return static_cast<std::uint64_t>(static_cast<double>(room_) * share) / kMiB * kMiB;
  }
  std::string path(const std::string& name) const { return disk_.path(name); }

  Mounted disk_;
  std::uint64_t room_ = 0;
};

void expect_refusal(CleaveProcess& cleave, const std::string& start, const std::string& end) {
  cleave.settle();
  const std::string& line = cleave.errors();
  EXPECT_EQ(line.rfind(start, 0), 0u) << line;
  EXPECT_NE(line.find(end + "\n"), std::string::npos) << line;
  EXPECT_NE(line.find(" needed, "), std::string::npos) << line;
  EXPECT_EQ(cleave.output().find("fini"), std::string::npos);
  cleave.stop();
}

TEST_P(FullMedium, SplitThatCannotFitWritesNothing) {
  Scratch disk = disk_.folder();
  write_dense(path("f"), of_room(0.6), 1);
  settle();
  CleaveProcess cleave(in_folder(disk.dir(), {"f"}));
  cleave.type("2\n");
  expect_refusal(cleave, "not enough free space for the parts of f: ", " free, nothing split");
  EXPECT_EQ(disk.entries(), (Names{"f"}));
}

// An old set whose first part holds most of it: that part is removed only
// once the new first part takes its name, and until then its space stays
// taken on any file system. The new parts could not all be written.
TEST_P(FullMedium, ResplitIntoSmallerPartsThatCannotFitKeepsTheOldSet) {
  Scratch disk = disk_.folder();
  const std::uint64_t size = of_room(0.4);
  write_dense(path("f"), size, 2);
  copy_range(path("f"), 0, size - 4 * kMiB, path("f.c00"));
  copy_range(path("f"), size - 4 * kMiB, 4 * kMiB, path("f.c0001"));
  settle();
  CleaveProcess cleave(in_folder(disk.dir(), {"f"}));
  cleave.type("2\n");
  expect_refusal(cleave, "not enough free space for the parts of f: ", " free, nothing split");
  EXPECT_EQ(disk.entries(), (Names{"f", "f.c00", "f.c0001"}));
  EXPECT_TRUE(holds_range(path("f"), 0, size - 4 * kMiB, path("f.c00")));
  EXPECT_TRUE(holds_range(path("f"), size - 4 * kMiB, 4 * kMiB, path("f.c0001")));
}

// An old set of small parts, each removed as the new part of its index is
// made: where that gives the space back at once, the new set fits in the
// space of the old; elsewhere it is refused before the old set is touched.
TEST_P(FullMedium, ResplitFitsInTheSpaceOfTheOldPartsWhereItComesBackAtOnce) {
  Scratch disk = disk_.folder();
  const std::uint64_t size = of_room(0.4);
  write_dense(path("f"), size, 3);
  const std::uint64_t old_part = 4 * kMiB;
  Names before{"f"};
  for (std::uint64_t at = 0, index = 0; at <= size; at += old_part, ++index) {
    const std::string part = parts::part_name("f", index);
    copy_range(path("f"), at, std::min(old_part, size - at), path(part));
    before.push_back(part);
  }
  std::sort(before.begin(), before.end());
  ASSERT_LT(available(), size) << "the new set fits beside the old one";
  CleaveProcess cleave(in_folder(disk.dir(), {"f"}));
  cleave.type("2\n");
  if (!GetParam().gives_back_at_once) {
    expect_refusal(cleave, "not enough free space for the parts of f: ", " free, nothing split");
    EXPECT_EQ(disk.entries(), before);
    EXPECT_TRUE(holds_range(path("f"), old_part, old_part, path("f.c0001")));
    return;
  }
  expect_fini(cleave);
  const std::uint64_t last = size / 1440000;
  EXPECT_EQ(disk.entries().size(), last + 2);
  for (std::uint64_t index : {std::uint64_t{0}, std::uint64_t{1}, last})
    EXPECT_TRUE(holds_range(path("f"), index * 1440000, index < last ? 1440000 : size - last * 1440000,
                            path(parts::part_name("f", index))))
        << index;
}

// The same old set, its parts held open by another program (a viewer, a
// backup): their blocks come back only when it closes them, so the split
// that fits only in their space is refused, the old set whole. It once
// passed the check, met the full disk and left no set at all.
TEST_P(FullMedium, ResplitIntoTheSpaceOfOldPartsAnotherProgramHoldsIsRefused) {
  Scratch disk = disk_.folder();
  const std::uint64_t size = of_room(0.4);
  write_dense(path("f"), size, 3);
  const std::uint64_t old_part = 4 * kMiB;
  Names before{"f"};
  std::vector<int> held;
  for (std::uint64_t at = 0, index = 0; at <= size; at += old_part, ++index) {
    const std::string part = parts::part_name("f", index);
    copy_range(path("f"), at, std::min(old_part, size - at), path(part));
    before.push_back(part);
    held.push_back(::open(path(part).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(held.back(), 0);
  }
  std::sort(before.begin(), before.end());
  ASSERT_LT(available(), size) << "the new set fits beside the old one";
  CleaveProcess cleave(in_folder(disk.dir(), {"f"}));
  cleave.type("2\n");
  expect_refusal(cleave, "not enough free space for the parts of f: ", " free, nothing split");
  for (int fd : held) ::close(fd);
  EXPECT_EQ(disk.entries(), before);
  EXPECT_TRUE(holds_range(path("f"), old_part, old_part, path("f.c0001")));
}

// Parts of a size that cuts blocks: a join of block-sized ones on XFS or
// btrfs shares the parts' blocks and fits.
TEST_P(FullMedium, JoinThatCannotFitWritesNothing) {
  Scratch disk = disk_.folder();
  const std::uint64_t part = of_room(0.25) + 1000;
  write_dense(path("f.c00"), part, 4);
  write_dense(path("f.c0001"), part, 5);
  write_dense(path("f.c0002"), part / 2, 6);
  disk.write("f", "the old f");
  settle();
  CleaveProcess cleave(in_folder(disk.dir(), {"f.c00"}));
  expect_refusal(cleave, "not enough free space for f: ", " free, nothing joined");
  EXPECT_EQ(disk.entries(), (Names{"f", "f.c00", "f.c0001", "f.c0002"}));
  ASSERT_EQ(disk.size("f"), 9u);
  EXPECT_EQ(disk.read("f"), "the old f");
}

// A file twice the size of the free space that holds one MiB of data, and
// its set: both fit, as holes take no space.
TEST_P(FullMedium, SparseSourceAndSetFitByTheirData) {
  Scratch disk = disk_.folder();
  const std::uint64_t size = 2 * room_;
  const std::string data = pattern_bytes(kMiB, 7);
  disk.write("f", data);
  ASSERT_EQ(::truncate(path("f").c_str(), static_cast<off_t>(size)), 0);
  settle();
  run_to_fini(disk.dir(), "f", "2\n");
  ASSERT_EQ(::unlink(path("f").c_str()), 0);
  run_to_fini(disk.dir(), "f.c00", "");
  EXPECT_EQ(disk.size("f"), size);
  EXPECT_TRUE(holds_range(path("f.c00"), 0, kMiB, path("f")));
}

INSTANTIATE_TEST_SUITE_P(OnImages, FullMedium, ::testing::ValuesIn(kMedia),
                         [](const auto& info) { return std::string(info.param.name); });

// A sparse file on a file system that shows no holes to the copy (fuse2fs
// answers SEEK_DATA at any offset): every zero of it is written, so it is
// counted whole, and a split that cannot take that is refused before it
// writes, not halfway with the old set gone.
TEST(HolesNotKept, ASparseSourceIsCountedWhole) {
  Mounted disk_;
  if (auto why = disk_.mount_without_unnamed_files("64M"); !why.empty()) GTEST_SKIP() << why;
  Scratch disk = disk_.folder();
  disk.write("f", pattern_bytes(kMiB, 8));
  ASSERT_EQ(::truncate(disk.path("f").c_str(), static_cast<off_t>(100 * kMiB)), 0);
  CleaveProcess cleave(in_folder(disk.dir(), {"f"}));
  cleave.type("3\n");
  expect_refusal(cleave, "not enough free space for the parts of f: ", " free, nothing split");
  EXPECT_EQ(disk.entries(), (Names{"f"}));
}

// ext4 fixes its number of inodes when it is made: a re-split into more
// parts than there are inodes left is refused before it writes, and the
// old set stays whole.
TEST(FewInodes, ASplitIntoMorePartsThanInodesLeftIsRefused) {
  Mounted disk_;
  if (auto why = disk_.mount_image("16M", "mkfs.ext4 -q -F -N 128"); !why.empty()) GTEST_SKIP() << why;
  ::rmdir(disk_.path("lost+found").c_str());
  Scratch disk = disk_.folder();
  disk.write("f", pattern_bytes(1000, 9));
  run_to_fini(disk.dir(), "f", "1\n100\n");
  const Names before = disk.entries();
  ASSERT_EQ(before.size(), 12u);
  CleaveProcess cleave(in_folder(disk.dir(), {"f"}));
  cleave.type("1\n1\n");
  expect_refusal(cleave, "not enough free inodes for the parts of f: ", " free, nothing split");
  EXPECT_EQ(disk.entries(), before);
}

// A set on a stick that is full or read-only is joined onto another disk
// through links to its parts in a folder there: links of the user's own are
// followed, and the result is written beside them.
TEST(ReadOnlyMedium, SetIsJoinedOntoAnotherDiskThroughLinks) {
  Mounted stick;
  if (auto why = stick.mount_image("64M", "mkfs.ext4 -q -F"); !why.empty()) GTEST_SKIP() << why;
  const std::string source = pattern_bytes(3000000, 8);
  {
    Scratch on_stick = stick.folder();
    on_stick.write("f", source);
    run_to_fini(on_stick.dir(), "f", "2\n");
    ASSERT_EQ(::unlink(stick.path("f").c_str()), 0);
  }
  ASSERT_TRUE(shell("mount -o remount,ro " + quoted(stick.dir())));
  Scratch there;
  for (const char* part : {"f.c00", "f.c0001", "f.c0002"})
    ASSERT_EQ(::symlink(stick.path(part).c_str(), there.path(part).c_str()), 0);
  run_to_fini(there.dir(), "f.c00", "");
  EXPECT_EQ(there.read("f"), source);
  CleaveProcess on_the_stick(in_folder(stick.dir(), {"f.c00"}));
  expect_error(on_the_stick, "can't create f: Read-only file system");
}

}  // namespace
