/*
 * Checks the naming scheme in both directions: part_suffix and part_name turn an index into a
 * name, and part_index must turn that name back into the same index or reject it. The literals are
 * passed and compared as Names directly, so these tests compile only where a Name is made of plain
 * chars.
 */
#include "parts/part_name.h"

#include <gtest/gtest.h>

namespace parts {
namespace {

// Padding to four digits ends between 9999 and 10000; index 0 has its own two-digit form.
TEST(PartSuffix, FollowsTheNamingScheme) {
  const struct {
    PartIndex index;
    const char* suffix;
  } cases[] = {{0, ".c00"},     {1, ".c0001"},    {9, ".c0009"},      {10, ".c0010"},
               {123, ".c0123"}, {9999, ".c9999"}, {10000, ".c10000"}, {123456, ".c123456"}};
  for (const auto& c : cases) EXPECT_EQ(part_suffix(c.index), c.suffix) << c.index;
  EXPECT_EQ(part_name("dir/report.pdf", 2), "dir/report.pdf.c0002");
}

TEST(IsFirstPart, OnlyAnExactC00ExtensionJoins) {
  const struct {
    const char* name;
    bool joins;
  } cases[] = {
      {"notes.txt.c00", true},    {"a.c00", true},          {".c00", true},
      {"notes.txt", false},       {"archive", false},       {"NOTES.C00", false},
      {"notes.txt.c0001", false}, {"old.c00/notes", false}, {"notes.c000", false},
      {"notes.c00 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_first_part(c.name), c.joins) << c.name;
}

TEST(NameExtension, RunsOverTheWholeName) {
  EXPECT_EQ(name_extension("old.c00/notes"), ".c00/notes");
  EXPECT_EQ(name_extension("archive"), "");
  EXPECT_EQ(name_extension("a.b.c"), ".c");
}

TEST(BaseName, DropsTheFirstPartSuffix) {
  EXPECT_EQ(base_name("report.pdf.c00"), "report.pdf");
  EXPECT_EQ(base_name("/full/path/a.c00"), "/full/path/a");
  // The only dot is at position 0, so nothing is left before it.
  EXPECT_EQ(base_name(".c00"), "");
}

TEST(PartIndex, MapsEveryPartNameBack) {
  for (PartIndex index : {0u, 1u, 42u, 9999u, 10000u, 99999u, 123456u}) {
    auto back = part_index("report.pdf", "report.pdf" + part_suffix(index));
    // ASSERT, not EXPECT: an empty optional must not be dereferenced below.
    ASSERT_TRUE(back) << index;
    EXPECT_EQ(*back, index);
  }
}

// Digits that parse are still refused when respelling differs: "c010000" gives 10000, whose suffix
// is ".c10000". The 23 nines exceed the 18-digit limit before any arithmetic could overflow.
TEST(PartIndex, RejectsNamesTheToolNeverWrites) {
  for (const char* name : {"report.pdf", "report.pdf.c0", "report.pdf.c000", "report.pdf.c0000", "report.pdf.c001",
                           "report.pdf.c01", "report.pdf.c010000", "report.pdf.c00x", "report.pdf.C0001",
                           "other.pdf.c0001", "report.pdf.c0001.bak", "report.pdf.c99999999999999999999999"})
    EXPECT_FALSE(part_index("report.pdf", name, true)) << name;
}

TEST(PartIndex, InAFolderThatIgnoresCaseTakesOtherCapitalsForTheSamePart) {
  for (const char* name : {"report.pdf.C0001", "REPORT.PDF.c0001", "Report.Pdf.C0001"})
    EXPECT_EQ(part_index("report.pdf", name, false), PartIndex{1}) << name;
  // Ignoring case does not relax the padding: 1 is spelled ".c0001".
  EXPECT_FALSE(part_index("report.pdf", "report.pdf.C001", false));
}

}  // namespace
}  // namespace parts
