// What a set can and cannot show about itself, and what a run that is bound
// to fail leaves, tried through the built program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cleave_process.h"
#include "parts/part_name.h"
#include "run_checks.h"
#include "scratch.h"
#include "work_in_progress.h"

namespace {

using Names = std::vector<std::string>;

// A split writes a part after every full one, an empty last part included,
// so a lone first part of a menu size is the start of a larger set; any
// other size may be a whole set of one part.
TEST(LoneFirstPart, OfAMenuSizeIsRefusedAndOfAnyOtherSizeJoins) {
  const struct {
    std::size_t size;
    bool refused;
  } cases[] = {
      {1440000, true}, {15728640, true}, {1439999, false}, {1440001, false}, {15728639, false}, {0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Scratch scratch;
    const std::string part = pattern_bytes(c.size, 3);
    scratch.write("f.c00", part);
    scratch.write("f", "the f that stood there");
    CleaveProcess cleave(in_folder(scratch.dir(), {"f.c00"}));
    if (c.refused) {
      expect_error(cleave, "set incomplete: f.c0001 is missing, nothing joined");
      EXPECT_EQ(scratch.read("f"), "the f that stood there");
    } else {
      expect_fini(cleave);
      EXPECT_EQ(scratch.read("f"), part);
    }
    EXPECT_EQ(scratch.entries(), (Names{"f", "f.c00"}));
  }
}

// The same first part with the empty part the split wrote after it is whole.
TEST(LoneFirstPart, OfAMenuSizeWithItsEmptySecondPartJoins) {
  Scratch scratch;
  const std::string source = pattern_bytes(1440000, 4);
  scratch.write("f", source);
  run_to_fini(scratch.dir(), "f", "2\n");
  ASSERT_EQ(scratch.entries(), (Names{"f", "f.c00", "f.c0001"}));
  EXPECT_EQ(scratch.size("f.c0001"), 0u);
  ASSERT_EQ(::unlink(scratch.path("f").c_str()), 0);
  run_to_fini(scratch.dir(), "f.c00", "");
  EXPECT_EQ(scratch.read("f"), source);
}

// A part name past the folder's 255-byte limit is found before anything is
// written: the old set stands whole, the source as it was.
TEST(TooLongPartNames, AreFoundBeforeTheOldSetIsTouched) {
  const struct {
    const char* what;
    std::size_t name_length;
    std::size_t source_size;
    std::string typed;
    std::string too_long;  // the suffix of the part named in the error
  } cases[] = {
      {"the second part", 250, 2500000, "2\n", ".c0001"},
      {"part 10,000", 249, 10000, "1\n1\n", ".c10000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch scratch;
    const std::string name(c.name_length, 'n');
    const std::string source = pattern_bytes(c.source_size, 5);
    scratch.write(name, source);
    // The old set, as far as the name leaves room for one.
    Names before{name};
    for (const std::string suffix : {".c00", ".c0001"}) {
      if (name.size() + suffix.size() > 255) break;
      scratch.write(name + suffix, "old part " + suffix);
      before.push_back(name + suffix);
    }
    CleaveProcess cleave(in_folder(scratch.dir(), {name}));
    cleave.type(c.typed);
    expect_error(cleave, "can't create " + name + c.too_long + ": File name too long");
    EXPECT_EQ(scratch.entries(), before);
    for (std::size_t at = 1; at < before.size(); ++at)
      if (scratch.exists(before[at])) {
        EXPECT_EQ(scratch.read(before[at]), "old part " + before[at].substr(name.size()));
      }
    EXPECT_EQ(scratch.read(name), source);
  }
}

// A re-split that fails once it has begun writing cannot give the old set
// back: its first part went before anything was written. Its later parts
// stay as they were, unjoinable without their first part, as they may hold
// the only copy of an older version's bytes. The source is a pipe, whose
// size is not known ahead: a limit of file size below the part size fails
// the first part in its write (a regular file is refused before the old set
// is touched).
TEST(FailedResplit, LeavesTheOldSetsLaterPartsAndNothingOfItsOwn) {
  Scratch scratch;
  ASSERT_EQ(::mkfifo(scratch.path("f").c_str(), 0644), 0);
  Names old_later;
  for (int index = 0; index < 10; ++index) {
    std::string part = parts::part_name("f", static_cast<parts::PartIndex>(index));
    scratch.write(part, "old part " + std::to_string(index));
    if (index > 0) old_later.push_back(part);
  }
  Launch launch = in_folder(scratch.dir(), {"f"});
  launch.file_size_limit = 1000000;  // the first part of 1,440,000 bytes outgrows it
  CleaveProcess cleave(launch);
  cleave.type("2\n");
  ASSERT_TRUE(feed_fifo(scratch.path("f"), pattern_bytes(5000000, 6)));
  expect_error(cleave, "can't write f.c00: File too large");
  EXPECT_FALSE(scratch.exists("f.c00"));
  for (std::size_t at = 0; at < old_later.size(); ++at)
    EXPECT_EQ(scratch.read(old_later[at]), "old part " + std::to_string(at + 1));
}

// Among thousands of other names (a folder its file system lists in
// shares, read at once), every part is still found before a byte is
// written: a gap refuses the join, and a re-split removes the old parts
// past its end, one past a gap too, and leaves the parts of F, another
// set in a folder that tells F from f.
TEST(CrowdedFolder, AGapAndOldPartsPastTheEndAreFoundAmongThousandsOfOtherNames) {
  Scratch scratch;
  const std::string long_tail(180, 'x');
  for (int index = 0; index < 6000; ++index) scratch.write("other-" + std::to_string(index) + long_tail, "");
  auto set_entries = [&] {
    Names found;
    for (const std::string& name : scratch.entries())
      if (!name.starts_with("other-")) found.push_back(name);
    return found;
  };
  for (const char* part : {"f.c00", "f.c0001", "f.c0002", "f.c0003", "f.c0005", "F.c0009"}) scratch.write(part, "0123");
  {
    CleaveProcess cleave(in_folder(scratch.dir(), {"f.c00"}));
    expect_error(cleave, "set incomplete: f.c0004 is missing, nothing joined");
  }
  EXPECT_EQ(set_entries(), (Names{"F.c0009", "f.c00", "f.c0001", "f.c0002", "f.c0003", "f.c0005"}));
  scratch.write("f", "0123456789");
  run_to_fini(scratch.dir(), "f", "1\n4\n");
  EXPECT_EQ(set_entries(), (Names{"F.c0009", "f", "f.c00", "f.c0001", "f.c0002"}));
  EXPECT_EQ(scratch.read("f.c0002"), "89");
  EXPECT_EQ(scratch.read("F.c0009"), "0123");
}

// A pipe that ends before the limit of file size is split, though the part
// size is above the limit: its size is not known ahead, so it is not
// refused for a part it may never fill.
TEST(FileSizeLimit, LetsThroughAPipeThatEndsBelowIt) {
  Scratch scratch;
  ASSERT_EQ(::mkfifo(scratch.path("f").c_str(), 0644), 0);
  Launch launch = in_folder(scratch.dir(), {"f"});
  launch.file_size_limit = 1000000;
  CleaveProcess cleave(launch);
  cleave.type("2\n");
  const std::string bytes = pattern_bytes(300000, 6);
  ASSERT_TRUE(feed_fifo(scratch.path("f"), bytes));
  expect_fini(cleave);
  EXPECT_EQ(scratch.entries(), (Names{"f", "f.c00"}));
  EXPECT_EQ(scratch.read("f.c00"), bytes);
}

}  // namespace
