// What a set can and cannot show about itself, and what a run that is bound
// to fail leaves, tried through the built program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cleave_process.h"
#include "parts/part_name.h"
#include "run_checks.h"
#include "scratch.h"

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
// back: its first part went before anything was written, its parts at the
// indices the split reached with the run's own. Its later parts stay as
// they were, unjoinable without their first part, as they may hold the
// only copy of an older version's bytes.
TEST(FailedResplit, LeavesTheOldSetsLaterPartsAndNothingOfItsOwn) {
  Scratch scratch;
  const std::string source = pattern_bytes(5000000, 6);
  scratch.write("f", source);
  Names old_later;
  for (int index = 0; index < 10; ++index) {
    std::string part = parts::part_name("f", static_cast<parts::PartIndex>(index));
    scratch.write(part, "old part " + std::to_string(index));
    if (index > 3) old_later.push_back(part);
  }
  Launch launch = in_folder(scratch.dir(), {"f"});
  launch.file_size_limit = 1000000;  // every new part of 1,440,000 bytes outgrows it
  CleaveProcess cleave(launch);
  cleave.type("2\n");
  cleave.settle();
  EXPECT_TRUE(cleave.errors().ends_with(": File too large\n")) << cleave.errors();
  cleave.stop();
  // Which of parts 1 to 3 the workers reached before the failure depends
  // on their timing: each is gone, or still the old part untouched.
  EXPECT_FALSE(scratch.exists("f.c00"));
  for (int index = 1; index <= 3; ++index) {
    std::string part = parts::part_name("f", static_cast<parts::PartIndex>(index));
    if (scratch.exists(part)) {
      EXPECT_EQ(scratch.read(part), "old part " + std::to_string(index)) << part;
    }
  }
  for (std::size_t at = 0; at < old_later.size(); ++at)
    EXPECT_EQ(scratch.read(old_later[at]), "old part " + std::to_string(at + 4));
  EXPECT_EQ(scratch.read("f"), source);
}

}  // namespace
