// test-labels: SplitOnItsFileSystem.* serial root
#include "parts/splitter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mounts.h"
#include "parts/joiner.h"
#include "platform/fault_plan.h"
#include "platform/workers.h"
#include "scratch.h"

namespace parts {
namespace {

// GoogleTest builds a new fixture for each test, so scratch starts afresh and no test sees
// another's parts.
class Split : public ::testing::Test {
 protected:
  Outcome split(const std::string& name, std::uint64_t part_size) { return split_file(scratch.path(name), part_size); }
  // Counts up from index 0 and stops at the first missing name, so a part behind a gap is not
  // reported.
  std::vector<std::uintmax_t> part_sizes(const std::string& name) {
    std::vector<std::uintmax_t> sizes;
    for (PartIndex index = 0; scratch.exists(name + part_suffix(index)); ++index)
      sizes.push_back(scratch.size(name + part_suffix(index)));
    return sizes;
  }
  Scratch scratch;
};

TEST_F(Split, CutsIntoPartsOfTheChosenSizeAndJoinsBack) {
  // The expected count is length / part_size + 1: a length that divides evenly ends in an empty
  // part, as 10 by 5 gives 5, 5, 0, and an empty source still gives one part.
  const struct {
    std::size_t length;
    std::uint64_t part_size;
    std::vector<std::uintmax_t> parts;
  } cases[] = {
      {10, 4, {4, 4, 2}},
      {10, 5, {5, 5, 0}},
      {0, 4, {0}},
      {10, 10, {10, 0}},
      {10, 11, {10}},
      {10, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
      {3000000, 1440000, {1440000, 1440000, 120000}},
  };
  for (const auto& c : cases) {
    // Each case needs its own directory, or parts of the case before could be counted here.
    Scratch dir;
    std::string source = pattern_bytes(c.length);
    dir.write("f.bin", source);
    ASSERT_TRUE(split_file(dir.path("f.bin"), c.part_size).ok());
    std::vector<std::uintmax_t> sizes;
    std::string joined;
    for (PartIndex index = 0; dir.exists("f.bin" + part_suffix(index)); ++index) {
      sizes.push_back(dir.size("f.bin" + part_suffix(index)));
      joined += dir.read("f.bin" + part_suffix(index));
    }
    EXPECT_EQ(sizes, c.parts) << c.length << " by " << c.part_size;
    EXPECT_EQ(joined, source);
    EXPECT_EQ(dir.read("f.bin"), source);

    ::unlink(dir.path("f.bin").c_str());
    // The source is unlinked by now, so f.bin can hold these bytes only if the join rebuilt it.
    ASSERT_TRUE(join_parts(dir.path("f.bin.c00")).ok());
    EXPECT_EQ(dir.read("f.bin"), source);
  }
}

TEST_F(Split, SetsOfAnyCountAroundTheNumberOfWorkersAreExact) {
  // Parts are copied by several workers at once: fewer parts than workers,
  // as many, one more, and several rounds of them, with an odd part size.
  const PartIndex workers = platform::worker_limit();
  for (PartIndex parts : {PartIndex{1}, workers - 1, workers, workers + 1, 3 * workers + 2}) {
    // With a worker limit of 1, workers - 1 is 0; no set is that small, and parts - 1 below would
    // drop under zero.
    if (parts == 0) continue;
    Scratch dir;
    const std::uint64_t part_size = 4099;
    // All parts but the last are full and the last holds 17 bytes: 3 parts take 2 * 4099 + 17 =
    // 8215 bytes.
    const std::string source = pattern_bytes(static_cast<std::size_t>(part_size * (parts - 1) + 17), 7);
    dir.write("f", source);
    ASSERT_TRUE(split_file(dir.path("f"), part_size).ok()) << parts;
    std::string joined;
    PartIndex count = 0;
    for (; dir.exists(part_name("f", count)); ++count) joined += dir.read(part_name("f", count));
    EXPECT_EQ(count, parts);
    EXPECT_EQ(joined, source) << parts << " parts";
  }
}

TEST_F(Split, ReplacesWhatStandsUnderAPartName) {
  scratch.write("f", "0123456789");
  // Longer than the new 4-byte part, so a tail left from the old content would show in the
  // comparison.
  scratch.write("f.c00", "old content that is longer");
  ASSERT_TRUE(split("f", 4).ok());
  EXPECT_EQ(scratch.read("f.c00"), "0123");
}

TEST_F(Split, RemovesTheRestOfALongerEarlierSet) {
  scratch.write("f", pattern_bytes(100));
  ASSERT_TRUE(split("f", 10).ok());
  ASSERT_EQ(part_sizes("f").size(), 11u);
  // The first set ends at f.c0010, so this name lies behind a gap of two.
  scratch.write("f.c0013", "not next to the set");
  scratch.write("g.c0005", "another set");
  ASSERT_TRUE(split("f", 40).ok());
  EXPECT_EQ(part_sizes("f"), (std::vector<std::uintmax_t>{40, 40, 20}));
  // Behind a gap or not, an old part of that name would refuse or spoil a join.
  EXPECT_FALSE(scratch.exists("f.c0013"));
  // part_sizes stops at the first gap and would miss this one, the last of the 11 earlier parts.
  EXPECT_FALSE(scratch.exists("f.c0010"));
  EXPECT_TRUE(scratch.exists("g.c0005"));
}

TEST_F(Split, AFolderAtAPartNameIsFoundBeforeAnythingIsWritten) {
  std::string source = pattern_bytes(10);
  scratch.write("f", source);
  scratch.write("f.c00", "from before");
  scratch.write("f.c0001", "from before too");
  // 10 bytes by 4 need indexes 0 to 2, so the folder blocks the last part, and f.c00 stays intact
  // only if the names are checked before writing starts.
  ASSERT_EQ(::mkdir(scratch.path("f.c0002").c_str(), 0755), 0);
  Outcome outcome = split("f", 4);
  EXPECT_EQ(outcome.error, "can't create " + scratch.path("f.c0002") + ": Is a directory");
  EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"f", "f.c00", "f.c0001", "f.c0002"}));
  EXPECT_EQ(scratch.read("f.c00"), "from before");
  EXPECT_EQ(scratch.read("f"), source);
  // Past the new set's end it would be left to spoil a join: refused too.
  EXPECT_EQ(split("f", 11).error, "can't remove the old part " + scratch.path("f.c0002") + ": Is a directory");
  EXPECT_EQ(scratch.read("f.c00"), "from before");
}

TEST_F(Split, MissingOrUnreadableSourceIsAnError) {
  EXPECT_EQ(split("nothing", 4).error, "can't open " + scratch.path("nothing") + ": No such file or directory");
  ASSERT_EQ(::mkdir(scratch.path("folder").c_str(), 0755), 0);
  EXPECT_EQ(split("folder", 4).error, "can't open " + scratch.path("folder") + ": Is a directory");
  EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"folder"}));
}

TEST_F(Split, NeverWritesOntoTheSourceThroughALink) {
  const std::string source = pattern_bytes(10);
  // A symbolic link at a part name is removed and the part made new; a hard
  // link is the source itself under another name, which is refused.
  for (bool symbolic : {true, false}) {
    Scratch dir;
    dir.write("f", source);
    dir.write("f.c00", "from an earlier split");
    std::string link = dir.path("f.c0001");
    // The symbolic target is relative and resolves from the link's own directory, so it reaches
    // the source.
    ASSERT_EQ(symbolic ? ::symlink("f", link.c_str()) : ::link(dir.path("f").c_str(), link.c_str()), 0);
    Outcome outcome = split_file(dir.path("f"), 4);
    EXPECT_EQ(dir.read("f"), source);
    if (symbolic) {
      EXPECT_TRUE(outcome.ok()) << outcome.error;
      // Index 1 covers bytes 4 to 7.
      EXPECT_EQ(dir.read("f.c0001"), source.substr(4, 4));
    } else {
      EXPECT_EQ(outcome.error, link + " is " + dir.path("f") + " itself, nothing split");
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"f", "f.c00", "f.c0001"}));
      EXPECT_EQ(dir.read("f.c00"), "from an earlier split");
    }
  }
}

TEST_F(Split, ASourceGivenThroughALinkToAPartNameIsRefused) {
  // Removing f.c0001 to make it new would lose the only copy of the bytes.
  const std::string source = pattern_bytes(10);
  scratch.write("f.c0001", source);
  // The roles are reversed here: the part name holds the real file and f is only a link to it.
  ASSERT_EQ(::symlink("f.c0001", scratch.path("f").c_str()), 0);
  EXPECT_EQ(split("f", 4).error, scratch.path("f.c0001") + " is " + scratch.path("f") + " itself, nothing split");
  EXPECT_EQ(scratch.read("f.c0001"), source);
}

// A split that fails late has made hundreds of parts, whose notes for the
// undo are kept a few hundred at a time before they are written: every one
// of them goes, those written and those still held, and nothing else.
TEST_F(Split, AFailureLateInAManyPartSplitRemovesEveryPartItMade) {
  for (int fail_at : {300, 599}) {
    SCOPED_TRACE(fail_at);
    Scratch dir;
    const std::string source = pattern_bytes(600 * 7 - 3, 2);
    dir.write("f", source);
    dir.write("g.c0005", "another set");
    std::atomic<int> writes{0};
    platform::set_fault_plan([&](platform::Operation op) {
      return op == platform::Operation::write && ++writes == fail_at ? EIO : 0;
    });
    Outcome outcome = split_file(dir.path("f"), 7);
    platform::set_fault_plan({});
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"f", "g.c0005"}));
    EXPECT_EQ(dir.read("f"), source);
  }
}

// Before the first part takes its name every byte of the set must be on
// disk, on every file system: every part is forced, and the folder's
// entries (no file system is trusted to write a file's data before the
// size that covers it, ext4 and XFS among them): through FUSE too, and past the
// files the sync queue holds at once (64), whose thread forces them behind
// the writers. Each forced file is found by failing its sync in turn: the
// failure names it.
TEST(SplitOnItsFileSystem, ForcesWhatACrashCouldCutBeforeTheFirstPartIsNamed) {
  const struct {
    const char* what;
    const char* mkfs;
    const char* options;  // for a FUSE file system, the command that mounts it
    bool fuse;
    PartIndex parts;
    bool every_part;  // else the first and the last only
  } cases[] = {
      {"ext4, with its default dioread_nolock", "mkfs.ext4 -q -F", "", false, 5, true},
      {"ext4 with nodioread_nolock", "mkfs.ext4 -q -F", "nodioread_nolock", false, 5, true},
      {"ext4 with data=writeback", "mkfs.ext4 -q -F", "data=writeback", false, 5, true},
      {"ext2, with no journal", "mkfs.ext2 -q -F", "", false, 5, true},
      {"ext2, more parts than the sync queue holds", "mkfs.ext2 -q -F", "", false, 70, true},
      {"exFAT through FUSE (exfat-fuse)", "mkfs.exfat", "mount -t exfat-fuse -o loop", true, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mounted disk;
    if (auto why = c.fuse ? disk.mount_fuse_image("32M", c.mkfs, c.options) : disk.mount_image("32M", c.mkfs, c.options);
        !why.empty())
      GTEST_SKIP() << why;
    Scratch folder = disk.folder();
    const std::uint64_t part_size = c.parts > 5 ? 300 : 5000;
    const std::string source = pattern_bytes((c.parts - 1) * part_size + 123, 3);
    folder.write("f", source);
    std::set<std::string> forced;  // the parts whose syncs fail the run, in turn
    for (PartIndex index = 0; index < c.parts; ++index)
      if (c.every_part || index == 0 || index + 1 == c.parts) forced.insert(part_name("f", index));
    // With every part, the folder's entries too.
    const int syncs = static_cast<int>(forced.size()) + (c.every_part ? 1 : 0);
    // Every call of the run in order: the syncs must all come before the
    // first part's name (a link of the unnamed file, or a rename).
    std::mutex lock;
    std::vector<platform::Operation> calls;
    platform::set_fault_plan([&](platform::Operation op) {
      std::lock_guard<std::mutex> hold(lock);
      calls.push_back(op);
      return 0;
    });
    Outcome outcome = split_file(disk.path("f"), part_size);
    platform::set_fault_plan({});
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    using platform::Operation;
    const auto named = std::find_if(calls.begin(), calls.end(),
                                    [](Operation op) { return op == Operation::link || op == Operation::rename; });
    ASSERT_NE(named, calls.end());
    EXPECT_EQ(std::count(calls.begin(), named, Operation::sync), syncs);
    EXPECT_EQ(std::count(named, calls.end(), Operation::sync), 0);

    std::set<std::string> failed_at;
    // The writers force their parts in no set order, so that the same sync
    // may fall on another part from one run to the next: each pass fails
    // every sync once in turn, and a part one pass missed comes in another.
    for (int pass = 0; pass < 20 && failed_at != forced; ++pass)
      for (int fail_at = 1; fail_at <= syncs; ++fail_at) {
        int seen = 0;
        platform::set_fault_plan([&](platform::Operation op) {
          std::lock_guard<std::mutex> hold(lock);
          return op == Operation::sync && ++seen == fail_at ? EIO : 0;
        });
        outcome = split_file(disk.path("f"), part_size);
        platform::set_fault_plan({});
        const std::string prefix = "can't write " + disk.dir();
        ASSERT_EQ(outcome.error.rfind(prefix, 0), 0u) << outcome.error;
        const std::string part = outcome.error.substr(prefix.size(), outcome.error.find(':') - prefix.size());
        failed_at.insert(part);
        EXPECT_EQ(outcome.error, prefix + part + ": Input/output error");
        EXPECT_FALSE(folder.exists("f.c00")) << "a set named after its sync failed";
      }
    EXPECT_EQ(failed_at, forced);
    ASSERT_TRUE(split_file(disk.path("f"), part_size).ok());
    ASSERT_TRUE(join_parts(disk.path("f.c00")).ok());
    EXPECT_EQ(folder.read("f"), source);
  }
}

// The first and the last part are the ones a split forces to the disk on
// every medium: the last is copied right after the first, so that its flush
// runs while the others are copied instead of behind all their writeback.
// On a medium that takes one writer (FUSE) and forces every part, the
// parts are flushed in the order they are copied, which the failing sync
// names.
TEST(SplitOnItsFileSystem, CopiesTheLastPartRightAfterTheFirst) {
  Mounted disk;
  if (auto why = disk.mount_without_unnamed_files("32M"); !why.empty()) GTEST_SKIP() << why;
  Scratch folder = disk.folder();
  const std::string source = pattern_bytes(4 * 5000 + 123, 3);
  folder.write("f", source);
  const std::string prefix = "can't write " + disk.dir();
  for (const auto& [fail_at, part] : {std::pair{1, "f.c00"}, {2, "f.c0004"}, {3, "f.c0001"}, {5, "f.c0003"}}) {
    int seen = 0;
    platform::set_fault_plan(
        [&](platform::Operation op) { return op == platform::Operation::sync && ++seen == fail_at ? EIO : 0; });
    Outcome outcome = split_file(disk.path("f"), 5000);
    platform::set_fault_plan({});
    EXPECT_EQ(outcome.error, prefix + part + ": Input/output error") << "sync " << fail_at;
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"f"});
  }
  ASSERT_TRUE(split_file(disk.path("f"), 5000).ok());
  ASSERT_TRUE(join_parts(disk.path("f.c00")).ok());
  EXPECT_EQ(folder.read("f"), source);
}

// A FUSE daemon (fusefat, exfat-fuse, ntfs-3g, sshfs) serves one write at
// a time, and FAT's one allocation table is shared by every file: writers
// at once there only wait for each other and fragment each other's parts.
// The threads that write are told apart by the fault plan, which each copy
// asks from the thread it runs on; each copy is slowed by a millisecond,
// so that on a medium that takes several writers every worker gets parts.
// Splits a file of 32 parts of 64 KiB and a few bytes in folder on disk,
// noting the threads that write (each write made to last 1 ms, so that the
// writers overlap), and checks that the parts join to the source.
void split_counting_writers(const Mounted& disk, const Scratch& folder, std::set<std::thread::id>& writers) {
  const std::string source = pattern_bytes(32 * (1 << 16) + 7, 5);
  folder.write("f", source);
  std::mutex lock;
  platform::set_fault_plan([&](platform::Operation op) {
    if (op != platform::Operation::write) return 0;
    {
      std::lock_guard<std::mutex> hold(lock);
      writers.insert(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  });
  Outcome outcome = split_file(disk.path("f"), 1 << 16);
  platform::set_fault_plan({});
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  std::string joined;
  for (PartIndex index = 0; folder.exists(part_name("f", index)); ++index) joined += folder.read(part_name("f", index));
  EXPECT_EQ(joined, source);
}

TEST(SplitOnItsFileSystem, WritesOnePartAtATimeWhereTheMediumServesOneWriter) {
  if (platform::workers_for_parts(1 << 16) < 2) GTEST_SKIP() << "a split runs one worker on this machine";
  for (bool fuse : {true, false}) {
    SCOPED_TRACE(fuse ? "FUSE (fuse2fs)" : "tmpfs");
    Mounted disk;
    if (auto why = fuse ? disk.mount_without_unnamed_files("32M") : disk.mount_tmpfs("32m"); !why.empty())
      GTEST_SKIP() << why;
    Scratch folder = disk.folder();
    std::set<std::thread::id> writers;
    ASSERT_NO_FATAL_FAILURE(split_counting_writers(disk, folder, writers));
    if (fuse)
      EXPECT_EQ(writers.size(), 1u);
    else
      EXPECT_GT(writers.size(), 1u);
  }
}

// On a disk that seeks, where every part is forced before the first
// part's name, the writers' order reaches it: two write at once there, and
// one per processor on a disk that does not seek. The test's own loop
// device is made to say which it is; the writers are told apart as above.
TEST(SplitOnItsFileSystem, BoundsTheWritersToTwoOnADiskThatSeeks) {
  if (platform::workers_for_parts(1 << 16) < 3) GTEST_SKIP() << "a split runs two workers or fewer on this machine";
  for (bool seeks : {true, false}) {
    SCOPED_TRACE(seeks ? "rotational" : "solid-state");
    Mounted disk;
    if (auto why = disk.mount_image("64M", "mkfs.ext4 -q -F"); !why.empty()) GTEST_SKIP() << why;
    struct stat mounted {};
    ASSERT_EQ(::stat(disk.dir().c_str(), &mounted), 0);
    {
      std::ofstream rotational("/sys/dev/block/" + std::to_string(major(mounted.st_dev)) + ":" +
                               std::to_string(minor(mounted.st_dev)) + "/queue/rotational");
      rotational << (seeks ? "1\n" : "0\n");
      rotational.flush();
      if (!rotational) GTEST_SKIP() << "the loop device's queue/rotational cannot be written";
    }
    Scratch folder = disk.folder();
    std::set<std::thread::id> writers;
    ASSERT_NO_FATAL_FAILURE(split_counting_writers(disk, folder, writers));
    if (seeks)
      EXPECT_LE(writers.size(), 2u);
    else
      EXPECT_GT(writers.size(), 2u);
  }
}

}  // namespace
}  // namespace parts
