// What a set can and cannot show about itself, and what a run that is bound
// to fail leaves, tried through the built program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cleave_process.h"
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

}  // namespace
