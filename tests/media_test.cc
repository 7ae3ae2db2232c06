// The media cleave is for, mounted for real: FAT32, exFAT and NTFS through
// FUSE (fusefat, exfat-fuse, ntfs-3g), and the kernel's own vfat, exfat,
// ntfs3 and a case-folding ext4 folder where the kernel has them. Each row
// runs a split and a join, a join over an existing file, a kill -9 and the
// next run, a full medium, an ordinary user's split and join on a mount
// whose options let her write, and, where the folder ignores case, sets
// named in other capitals.
// test-labels: Media/OnMedium.*:CaseFoldingFolder.*:StickMountedForAUser.* serial root
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "cleave_process.h"
#include "mounts.h"
#include "run_checks.h"
#include "scratch.h"
#include "work_in_progress.h"

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

struct Medium {
  const char* name;
  const char* mkfs;     // given the image's path last
  const char* mount;    // FUSE: the command, given the image and the mount point last; "" for the kernel's
  const char* as_user;  // FUSE: the command for a mount an ordinary user may write to; kernel: its options
  const char* type;     // the kernel's file system, "" for FUSE
  bool ignores_case;
};

void PrintTo(const Medium& medium, std::ostream* out) { *out << medium.name; }

const Medium kMedia[] = {
    {"fat32_fusefat", "mkfs.fat -F 32", "fusefat -o rw+", "fusefat -o rw+,allow_other,umask=0", "", true},
    {"exfat_fuse", "mkfs.exfat", "mount -t exfat-fuse -o loop", "mount -t exfat-fuse -o loop,umask=0", "", true},
    {"ntfs_3g", "mkntfs -F -Q", "ntfs-3g", "ntfs-3g", "", false},
    {"ntfs_3g_ignore_case", "mkntfs -F -Q", "lowntfs-3g -o ignore_case", "lowntfs-3g -o ignore_case", "", true},
    {"vfat_kernel", "mkfs.fat -F 32", "", "umask=0", "vfat", true},
    {"exfat_kernel", "mkfs.exfat", "", "umask=0", "exfat", true},
    {"ntfs3_kernel", "mkntfs -F -Q", "", "umask=0", "ntfs3", false},
};

bool has_temporary_name(const Names& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const std::string& e) { return e.find(".cleave-partial-") != std::string::npos; });
}

Names in_small_letters(Names entries) {
  for (auto& entry : entries)
    for (char& c : entry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::sort(entries.begin(), entries.end());
  return entries;
}

class OnMedium : public ::testing::TestWithParam<Medium> {
 protected:
  // Mounts the row's medium of size, for root or for an ordinary user;
  // "" once mounted, else why not.
  std::string mount(const std::string& size, bool for_a_user = false) {
    const Medium& m = GetParam();
    if (*m.type != '\0') return disk_.mount_kernel_image(size, m.mkfs, m.type, for_a_user ? m.as_user : "");
    return disk_.mount_fuse_image(size, m.mkfs, for_a_user ? m.as_user : m.mount);
  }
  Mounted disk_;
};

#define MOUNT_OR_SKIP(...)                                                \
  do {                                                                    \
    if (auto why = mount(__VA_ARGS__); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// A join on FAT32 once failed after its whole copy, when fusefat refused a
// change of permission bits it keeps none of.
TEST_P(OnMedium, SplitsAndJoinsAlsoOverAnExistingFile) {
  MOUNT_OR_SKIP("128M");
  Scratch disk = disk_.folder();
  const std::string source = pattern_bytes(3000000, 3);
  disk.write("clip", source);
  run_to_fini(disk.dir(), "clip", "2\n");
  EXPECT_EQ(disk.entries(), (Names{"clip", "clip.c00", "clip.c0001", "clip.c0002"}));
  EXPECT_EQ(disk.read("clip.c00") + disk.read("clip.c0001") + disk.read("clip.c0002"), source);
  ASSERT_EQ(::unlink(disk.path("clip").c_str()), 0);
  run_to_fini(disk.dir(), "clip.c00", "");
  EXPECT_EQ(disk.read("clip"), source);
  disk.write("clip", "the old clip");
  run_to_fini(disk.dir(), "clip.c00", "");
  EXPECT_EQ(disk.read("clip"), source);
  EXPECT_EQ(disk.entries(), (Names{"clip", "clip.c00", "clip.c0001", "clip.c0002"}));
}

// Where the file system has no unnamed files, a run killed with -9 leaves
// its pending file under a temporary name; the next run on the name
// removes it, and makes its own work whole.
TEST_P(OnMedium, TheRunAfterAKilledOneRemovesWhatItLeft) {
  MOUNT_OR_SKIP("128M");
  Scratch disk = disk_.folder();
  write_dense(disk.path("k"), 22 * kMiB, 5);
  const std::string source = disk.read("k");
  for (bool split : {true, false}) {
    SCOPED_TRACE(split ? "split" : "join");
    CleaveProcess killed(in_folder(disk.dir(), {split ? "k" : "k.c00"}));
    if (split) killed.type("1\n4194304\n");
    if (!eventually([&] { return has_temporary_name(disk.entries()) || !killed.running(); }, 60000) ||
        !killed.running())
      GTEST_SKIP() << "no temporary name showed while the run worked (unnamed files here)";
    ::kill(killed.pid(), SIGKILL);
    killed.wait_end();
    ASSERT_TRUE(has_temporary_name(disk.entries()));
    if (split) {
      CleaveProcess next(in_folder(disk.dir(), {"k"}));
      next.type("1\n4194304\n");
      expect_fini(next);
      EXPECT_EQ(disk.entries(), (Names{"k", "k.c00", "k.c0001", "k.c0002", "k.c0003", "k.c0004", "k.c0005"}));
      ASSERT_EQ(::unlink(disk.path("k").c_str()), 0);
    } else {
      run_to_fini(disk.dir(), "k.c00", "");
      EXPECT_EQ(disk.entries(), (Names{"k", "k.c00", "k.c0001", "k.c0002", "k.c0003", "k.c0004", "k.c0005"}));
      EXPECT_EQ(disk.read("k"), source);
    }
  }
}

// What a run killed outright left under a temporary name holds space the
// next run on the name needs: on a medium that tells its room, the next run
// removes it before it counts the room, rather than being refused for it.
// On disk, a join and a split that fit only once that is gone (4 MB each,
// with 1.5 MB free).
void expect_runs_free_what_killed_runs_left(const Scratch& disk) {
  const std::string source = pattern_bytes(3000000, 9);
  disk.write("f", source);
  run_to_fini(disk.dir(), "f", "2\n");
  ASSERT_EQ(::unlink(disk.path("f").c_str()), 0);
  const struct {
    const char* left;  // the temporary name a killed run left
    const char* arg;
    const char* typed;
  } cases[] = {{"f.cleave-partial-Kq7Zr2", "f.c00", ""}, {"f.c00.cleave-partial-Wm3Tb9", "f", "2\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    write_dense(disk.path(c.left), 4000000, 2);
    const std::string fill = "head -c 1G /dev/zero >'" + disk.path("filler") + "' 2>/dev/null; truncate -s -1500000 '" +
                             disk.path("filler") + "'";
    ASSERT_EQ(std::system(fill.c_str()), 0);
    run_to_fini(disk.dir(), c.arg, c.typed);
    EXPECT_FALSE(has_temporary_name(disk.entries()));
    EXPECT_EQ(disk.read("f"), source);
    EXPECT_EQ(disk.read("f.c00") + disk.read("f.c0001") + disk.read("f.c0002"), source);
    ASSERT_EQ(::unlink(disk.path("filler").c_str()), 0);
  }
}

TEST_P(OnMedium, SpaceAKilledRunLeftIsCountedFreeByTheNext) {
  MOUNT_OR_SKIP("64M");
  expect_runs_free_what_killed_runs_left(disk_.folder());
}

// The same where the stick shows every file as a user's (an automount's
// uid=) and root runs: what the killed runs left shows that user too.
TEST(StickMountedForAUser, RootsRunFreesWhatKilledRunsLeft) {
  Mounted disk;
  if (auto why = disk.mount_fuse_image("64M", "mkfs.exfat", "mount -t exfat-fuse -o loop,uid=65534,gid=65534");
      !why.empty())
    GTEST_SKIP() << why;
  expect_runs_free_what_killed_runs_left(disk.folder());
}

// A medium too full for the work fails it, and leaves nothing that looks
// complete: no first part, no joined file, no temporary name.
TEST_P(OnMedium, AFullMediumFailsAndLeavesNothingThatLooksComplete) {
  MOUNT_OR_SKIP("64M");
  Scratch disk = disk_.folder();
  const std::string source = pattern_bytes(3000000, 4);
  disk.write("f", source);
  // Filled to the last byte, then given back left: fusefat reports no
  // sizes to statvfs, so the room is found by writing.
  auto fill_up_to = [&](std::uint64_t left) {
    const std::string fill = "head -c 1G /dev/zero >'" + disk.path("filler") + "' 2>/dev/null; truncate -s -" +
                             std::to_string(left) + " '" + disk.path("filler") + "'";
    ASSERT_EQ(std::system(fill.c_str()), 0);
  };
  fill_up_to(kMiB);
  // Where the medium tells its room, the run is refused before it writes;
  // where it does not (fusefat), the write that finds no room fails it.
  struct statvfs room {};
  ASSERT_EQ(::statvfs(disk.dir().c_str(), &room), 0);
  const std::string refusal = room.f_blocks != 0 ? "not enough free space for " : "can't ";
  const Names before = disk.entries();
  {
    CleaveProcess cleave(in_folder(disk.dir(), {"f"}));
    cleave.type("2\n");
    expect_error_starting(cleave, refusal);
  }
  EXPECT_EQ(disk.entries(), before);
  EXPECT_EQ(disk.read("f"), source);
  // The set, split where there was room, joined where there is none.
  ASSERT_EQ(::unlink(disk.path("filler").c_str()), 0);
  run_to_fini(disk.dir(), "f", "2\n");
  ASSERT_EQ(::unlink(disk.path("f").c_str()), 0);
  fill_up_to(kMiB);
  const Names set = disk.entries();
  {
    CleaveProcess cleave(in_folder(disk.dir(), {"f.c00"}));
    expect_error_starting(cleave, refusal);
  }
  EXPECT_EQ(disk.entries(), set);
}

// An ordinary user splits and joins where the mount lets her write, as cp
// does: a medium that keeps no permissions refuses changes of them, which
// the run takes for what they are when the file is no more open than asked.
TEST_P(OnMedium, AnOrdinaryUserSplitsAndJoins) {
  MOUNT_OR_SKIP("128M", true);
  Scratch disk = disk_.folder();
  const std::string source = pattern_bytes(3000000, 6);
  ::chmod(disk.dir().c_str(), 0777);
  auto as_user = [&](const std::string& arg, const std::string& typed) {
    Launch launch = in_folder(disk.dir(), {arg});
    launch.runner = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    CleaveProcess cleave(launch);
    if (!typed.empty()) cleave.type(typed);
    expect_fini(cleave);
  };
  // Her split killed outright leaves a temporary file (which the mount
  // may show as root's, as it shows every file), and her next run removes it.
  write_dense(disk.path("photo"), 22 * kMiB, 8);
  ::chmod(disk.path("photo").c_str(), 0666);
  {
    Launch launch = in_folder(disk.dir(), {"photo"});
    launch.runner = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    CleaveProcess killed(launch);
    killed.type("1\n4194304\n");
    if (eventually([&] { return has_temporary_name(disk.entries()) || !killed.running(); }, 60000) &&
        killed.running()) {
      ::kill(killed.pid(), SIGKILL);
      killed.wait_end();
      EXPECT_TRUE(has_temporary_name(disk.entries()));
    }
  }
  ASSERT_EQ(::unlink(disk.path("photo").c_str()), 0);
  disk.write("photo", source);
  ::chmod(disk.path("photo").c_str(), 0666);
  as_user("photo", "2\n");
  EXPECT_EQ(disk.entries(), (Names{"photo", "photo.c00", "photo.c0001", "photo.c0002"}));
  EXPECT_EQ(disk.read("photo.c00") + disk.read("photo.c0001") + disk.read("photo.c0002"), source);
  ASSERT_EQ(::unlink(disk.path("photo").c_str()), 0);
  as_user("photo.c00", "");
  EXPECT_EQ(disk.read("photo"), source);
  as_user("photo.c00", "");
  EXPECT_EQ(disk.read("photo"), source);
  EXPECT_FALSE(has_temporary_name(disk.entries()));
}

// Where the folder ignores case, a set is the same set in any capitals: a
// first part named in others is joined, and an old part in others is an
// old part of the set, removed by a split into fewer.
TEST_P(OnMedium, AFolderThatIgnoresCaseTakesOtherCapitalsForTheSameParts) {
  if (!GetParam().ignores_case) GTEST_SKIP() << "this folder tells capitals apart";
  MOUNT_OR_SKIP("128M");
  Scratch disk = disk_.folder();
  const std::string source = pattern_bytes(3000000, 7);
  disk.write("FILE", source);
  disk.write("file.C0007", "an old part");
  run_to_fini(disk.dir(), "FILE", "2\n");
  // Compared in small letters: lowntfs-3g lists every name so.
  EXPECT_EQ(in_small_letters(disk.entries()), (Names{"file", "file.c00", "file.c0001", "file.c0002"}));
  ASSERT_EQ(::unlink(disk.path("FILE").c_str()), 0);
  run_to_fini(disk.dir(), "file.c00", "");
  EXPECT_EQ(disk.read("file"), source);
  ASSERT_EQ(::unlink(disk.path("file").c_str()), 0);
  run_to_fini(disk.dir(), "FILE.C00", "");
  EXPECT_EQ(disk.read("FILE"), source);
}

// An ext4 folder made to fold case (chattr +F) says so itself, on a file
// system that keeps names byte for byte elsewhere.
TEST(CaseFoldingFolder, TakesOtherCapitalsForTheSameParts) {
  if (::access("/sys/fs/ext4/features/casefold", F_OK) != 0) GTEST_SKIP() << "this kernel's ext4 has no case folding";
  Mounted disk_;
  if (auto why = disk_.mount_image("64M", "mkfs.ext4 -q -F -O casefold", "", "ext4"); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(std::system(("mkdir '" + disk_.path("d") + "' && chattr +F '" + disk_.path("d") + "'").c_str()), 0);
  Scratch disk(disk_.path("d"));
  const std::string source = pattern_bytes(3000000, 9);
  disk.write("FILE", source);
  disk.write("file.C0007", "an old part");
  run_to_fini(disk.dir(), "FILE", "2\n");
  EXPECT_EQ(disk.entries(), (Names{"FILE", "FILE.c00", "FILE.c0001", "FILE.c0002"}));
  ASSERT_EQ(::unlink(disk.path("FILE").c_str()), 0);
  run_to_fini(disk.dir(), "file.c00", "");
  EXPECT_EQ(disk.read("file"), source);
  ASSERT_EQ(std::system(("rm -rf '" + disk_.path("d") + "'").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Media, OnMedium, ::testing::ValuesIn(kMedia),
                         [](const ::testing::TestParamInfo<Medium>& info) { return std::string(info.param.name); });

}  // namespace
