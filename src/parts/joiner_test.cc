// test-labels: JoinWithoutUnnamedFiles.* serial root
// test-labels: JoinOnItsFileSystem.* serial root
#include "parts/joiner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "mounts.h"
#include "platform/fault_plan.h"
#include "scratch.h"

namespace parts {
namespace {

// Each test gets a folder of its own and joins from f.c00. Tests that need a mount or a folder per
// case make their own Scratch and call join_parts() directly.
class Join : public ::testing::Test {
 protected:
  // Writes the parts of "f" with the given contents.
  void write_set(const std::vector<std::string>& contents) {
    // The position in contents is the part index, so a set written here has no gaps: three
    // contents give f.c00, f.c0001 and f.c0002.
    for (PartIndex index = 0; index < contents.size(); ++index) scratch.write(part_name("f", index), contents[index]);
  }
  Outcome join() { return join_parts(scratch.path("f.c00")); }
  Scratch scratch;
};

TEST_F(Join, CopiesThePartsInOrder) {
  write_set({"0123", "4567", "89"});
  ASSERT_TRUE(join().ok());
  EXPECT_EQ(scratch.read("f"), "0123456789");
  EXPECT_TRUE(scratch.exists("f.c0002"));  // the parts stay
}

TEST_F(Join, ReplacesAnExistingFileWithTheWholeResult) {
  write_set({"ab", "c"});
  scratch.write("f", "an older and longer file");
  ASSERT_TRUE(join().ok());
  EXPECT_EQ(scratch.read("f"), "abc");
  // The whole folder is compared, so a temporary file left beside the result fails the test too.
  EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"f", "f.c00", "f.c0001"}));
}

TEST_F(Join, SetsOfMoreThanTenThousandParts) {
  // In memory where it can be: ten thousand files on a shared disk wait for its journal.
  Scratch fallback;
  Mounted memory;
  Scratch folder = memory.tmpfs_or(fallback, "64m");
  // Parts 0 to 10000 hold one byte each and part 10001 is empty: 10,001 bytes in all. The set runs
  // past index 9999, where names grow a fifth digit, and ends in an empty part, which the join
  // must accept.
  for (PartIndex index = 0; index < 10002; ++index) folder.write(part_name("f", index), index < 10001 ? "x" : "");
  ASSERT_TRUE(folder.exists("f.c10000"));
  ASSERT_TRUE(join_parts(folder.path("f.c00")).ok());
  EXPECT_EQ(folder.read("f"), std::string(10001, 'x'));
}

TEST_F(Join, MissingFirstPartCreatesNothing) {
  EXPECT_EQ(join().error, "can't open " + scratch.path("f.c00") + ": No such file or directory");
  EXPECT_TRUE(scratch.entries().empty());
  scratch.write("f", "kept");
  EXPECT_FALSE(join().ok());
  EXPECT_EQ(scratch.read("f"), "kept");
}

TEST_F(Join, RefusesSetsThatAreNotWhole) {
  const struct {
    const char* what;
    std::vector<std::pair<PartIndex, std::string>> parts;
    std::string error;  // '@' stands for the folder
  } cases[] = {
      {"a gap", {{0, "0123"}, {1, "4567"}, {3, "x"}}, "set incomplete: @f.c0002 is missing, nothing joined"},
      {"a gap far out",
       {{0, "0123"}, {1, "4567"}, {12345, "x"}},
       "set incomplete: @f.c0002 is missing, nothing joined"},
      {"a short middle part",
       {{0, "0123"}, {1, "45"}, {2, "89"}},
       "set damaged: @f.c0001 holds 2 bytes, the first part 4, nothing joined"},
      {"a long middle part",
       {{0, "0123"}, {1, "456789"}, {2, "8"}},
       "set damaged: @f.c0001 holds 6 bytes, the first part 4, nothing joined"},
      {"a long last part",
       {{0, "0123"}, {1, "4567"}, {2, "89ABC"}},
       "set damaged: @f.c0002 holds 5 bytes, the first part 4, nothing joined"},
      // A split ends with a shorter part, maybe empty: the parts after a
      // last one as large as the first are gone.
      {"a last part as large as the first",
       {{0, "0123"}, {1, "4567"}},
       "set incomplete: @f.c0002 is missing, nothing joined"},
  };
  for (const auto& c : cases) {
    Scratch dir;
    for (const auto& [index, content] : c.parts) dir.write(part_name("f", index), content);
    dir.write("f", "the file as it was");
    std::string error = c.error;
    error.replace(error.find('@'), 1, dir.dir());
    EXPECT_EQ(join_parts(dir.path("f.c00")).error, error) << c.what;
    EXPECT_EQ(dir.read("f"), "the file as it was") << c.what;
    EXPECT_EQ(dir.entries().size(), c.parts.size() + 1) << c.what;
  }
}

// Changes what stands at the base name once the parts are copied, just
// before the joined file would take the name.
class ChangesTheBaseName : public Progress {
 public:
  ChangesTheBaseName(const Scratch& scratch, void (*change)(const Scratch&)) : scratch_(scratch), change_(change) {}
  void finish() override { change_(scratch_); }

 private:
  const Scratch& scratch_;
  void (*change_)(const Scratch&);
};

// The base name is looked at again before the rename: an old file that went,
// a file put where none stood, or one swapped in for the old file is not
// what the user agreed to replace, and the join refuses.
TEST(JoinRecheck, WhatChangedAtTheBaseNameDuringTheJoinIsLeftAsItIs) {
  const struct {
    const char* what;
    bool old_file;                   // an older f stands there at the start
    void (*change)(const Scratch&);  // during the join
    const char* left;                // what f holds after, nullptr for nothing
  } cases[] = {
      {"the old file removed", true, [](const Scratch& s) { ASSERT_EQ(::unlink(s.path("f").c_str()), 0); }, nullptr},
      {"a file put where none stood", false, [](const Scratch& s) { s.write("f", "someone's"); }, "someone's"},
      {"the old file swapped for another", true,
       [](const Scratch& s) {
         s.write("other", "someone's");
         ASSERT_EQ(::rename(s.path("other").c_str(), s.path("f").c_str()), 0);
       },
       "someone's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch scratch;
    for (PartIndex index = 0; index < 3; ++index) scratch.write(part_name("f", index), index < 2 ? "0123" : "45");
    if (c.old_file) scratch.write("f", "the old f");
    ChangesTheBaseName progress(scratch, c.change);
    EXPECT_EQ(join_parts(scratch.path("f.c00"), progress).error,
              scratch.path("f") + " changed while it was joined, nothing joined");
    std::vector<std::string> entries = {"f.c00", "f.c0001", "f.c0002"};
    if (c.left) {
      entries.insert(entries.begin(), "f");
      EXPECT_EQ(scratch.read("f"), c.left);
    }
    EXPECT_EQ(scratch.entries(), entries);
  }
}

TEST_F(Join, APartThatExistsButCannotBeReadIsAnError) {
  write_set({"0123", "4567"});
  // f.c00 and f.c0001 would be a whole set by themselves. A directory under the next name must be
  // reported, not taken for the end of the set.
  ASSERT_EQ(::mkdir(scratch.path("f.c0002").c_str(), 0755), 0);
  EXPECT_EQ(join().error, "can't open " + scratch.path("f.c0002") + ": Is a directory");
  ::rmdir(scratch.path("f.c0002").c_str());
  // A link to nothing fails to open with the same error as an absent name, so that error alone
  // must not end the set.
  ASSERT_EQ(::symlink("nowhere", scratch.path("f.c0002").c_str()), 0);
  EXPECT_EQ(join().error, "can't open " + scratch.path("f.c0002") + ": No such file or directory");
  EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"f.c00", "f.c0001", "f.c0002"}));
}

TEST_F(Join, PermissionsNeverWiden) {
  // A new file gets the bits all parts share, less the umask: 0666 under 027 gives 0640. A
  // replaced file keeps those of its own bits that all parts share, whatever the umask: 0751
  // against 0755 stays 0751 under 077, and 0644 against 0600 gives 0600.
  const struct {
    const char* what;
    std::vector<mode_t> parts;
    int replaced;  // the mode of the file replaced, -1 for none
    mode_t mask;
    mode_t expected;
  } cases[] = {
      {"new, plain parts", {0644, 0644}, -1, 022, 0644},
      {"new, the umask applies", {0666, 0666}, -1, 027, 0640},
      {"new, one private part makes it private", {0644, 0600, 0644}, -1, 022, 0600},
      {"new, executable parts stay executable", {0755, 0755}, -1, 022, 0755},
      {"replaced keeps its mode", {0755, 0755}, 0751, 077, 0751},
      {"replaced loses setuid, setgid and sticky", {0777, 0777}, 07755, 022, 0755},
      {"replaced, narrowed to what the parts allow", {0600, 0600}, 0644, 022, 0600},
  };
  for (const auto& c : cases) {
    Scratch dir;
    for (PartIndex index = 0; index < c.parts.size(); ++index) {
      std::string part = part_name("f", index);
      dir.write(part, index + 1 < c.parts.size() ? "abcd" : "ab");
      // chmod() sets the mode exactly, where a mode given at creation passes through the umask of
      // the test run.
      ASSERT_EQ(::chmod(dir.path(part).c_str(), c.parts[index]), 0);
    }
    if (c.replaced >= 0) {
      dir.write("f", "the old f");
      ASSERT_EQ(::chmod(dir.path("f").c_str(), static_cast<mode_t>(c.replaced)), 0);
    }
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    mode_t mask = ::umask(c.mask);
    Outcome outcome = join_parts(dir.path("f.c00"));
    ::umask(mask);
    ASSERT_TRUE(outcome.ok()) << c.what << ": " << outcome.error;
    struct stat info {};
    ASSERT_EQ(::stat(dir.path("f").c_str(), &info), 0);
    // 07777 keeps setuid, setgid and sticky in the comparison, so one left over from 07755 would
    // show.
    EXPECT_EQ(info.st_mode & 07777, c.expected) << c.what;
  }
}

// On a file system without unnamed files the pending result has a name:
// the join writes into it until the disk is full, and the name must go.
// Fills the disk the moment the work begins, after every check: the
// join's writes then meet a full disk.
class FillsTheDisk : public Progress {
 public:
  explicit FillsTheDisk(std::string filler) : filler_(std::move(filler)) {}
  void start(std::uint64_t, PartIndex) override {
    int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(65536, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }

 private:
  std::string filler_;
};

TEST(JoinWithoutUnnamedFiles, AFailedWriteLeavesNoTemporaryFile) {
  Mounted disk;
  if (auto why = disk.mount_without_unnamed_files("4M"); !why.empty()) GTEST_SKIP() << why;
  Scratch folder = disk.folder();
  // Two parts of a fifth of the free space each: the result fits, until
  // the disk is filled.
  struct statvfs space {};
  ASSERT_EQ(::statvfs(disk.dir().c_str(), &space), 0);
  const std::size_t part = static_cast<std::size_t>(space.f_bavail * space.f_frsize / 5);
  folder.write("f.c00", pattern_bytes(part, 1));
  folder.write("f.c0001", pattern_bytes(part / 2, 2));
  folder.write("f", "the old f");
  FillsTheDisk fills(disk.path("filler"));
  Outcome outcome = join_parts(disk.path("f.c00"), fills);
  EXPECT_EQ(outcome.error, "can't write " + disk.path("f") + ": No space left on device");
  EXPECT_EQ(folder.entries(), (std::vector<std::string>{"f", "f.c00", "f.c0001", "filler"}));
  EXPECT_EQ(folder.read("f"), "the old f");
}

// A new file is forced to disk before its name on every file system: a
// crash right after the join could otherwise leave it of full size with
// wrong bytes (ext4 with dioread_nolock, and XFS where some parts were
// cloned).
TEST(JoinOnItsFileSystem, ANewFileIsForcedToDiskUnlessItsDataComesBeforeItsSize) {
  const struct {
    const char* what;
    const char* mkfs;
    const char* options;
    bool forced;
  } cases[] = {
      {"ext4, with its default dioread_nolock", "mkfs.ext4 -q -F", "", true},
      {"ext4 with nodioread_nolock", "mkfs.ext4 -q -F", "nodioread_nolock", true},
      {"ext4 with data=writeback", "mkfs.ext4 -q -F", "data=writeback", true},
      {"ext2, with no journal", "mkfs.ext2 -q -F", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mounted disk;
    if (auto why = disk.mount_image("32M", c.mkfs, c.options); !why.empty()) GTEST_SKIP() << why;
    Scratch folder = disk.folder();
    folder.write("f.c00", "0123");
    folder.write("f.c0001", "45");
    std::atomic<int> syncs{0};
    platform::set_fault_plan([&syncs](platform::Operation op) {
      if (op == platform::Operation::sync) ++syncs;
      return 0;
    });
    Outcome outcome = join_parts(disk.path("f.c00"));
    platform::set_fault_plan({});
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ(folder.read("f"), "012345");
    EXPECT_EQ(syncs > 0, c.forced);
  }
}

}  // namespace
}  // namespace parts
