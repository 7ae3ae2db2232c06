/*
 * Splits real files in scratch directories and judges each outcome by what is on disk afterwards:
 * sizes and bytes of the parts, the entries left, and the exact error text. The table and
 * worker-count tests string the parts together in index order and compare the result with the
 * source. The refusal tests place folders or links at part names first, then check that the bytes
 * already there survived.
 */
#include "parts/splitter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "parts/joiner.h"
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

}  // namespace
}  // namespace parts
