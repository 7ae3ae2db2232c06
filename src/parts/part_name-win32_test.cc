// Part names on Windows, where the file system ignores case.
#include <gtest/gtest.h>

#include "parts/part_name.h"

namespace parts {
namespace {

// "F.C0003" passes in steps: the base matches without case, the digits give 3, and the rebuilt
// ".c0003" matches ".C0003". "F.C003" also gives 3 but is one character shorter than the rebuilt
// suffix. The sharp s is one character and does not match "SS".
TEST(PartIndexOnWindows, MatchesPartsWhateverTheirCase) {
  const struct {
    const wchar_t* base;
    const wchar_t* file;
    std::optional<PartIndex> index;
  } cases[] = {
      {L"f", L"F.C0003", 3},
      {L"f", L"f.c0003", 3},
      {L"Report.PDF", L"report.pdf.c0001", 1},
      {L"f", L"F.c10000", 10000},
      {L"\u03a9mega", L"\u03c9MEGA.C0002", 2},
      {L"f", L"F.C003", std::nullopt},
      {L"f", L"F.D0003", std::nullopt},
      {L"f", L"g.c0003", std::nullopt},
      {L"stra\u00dfe", L"STRASSE.c0001", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(part_index(c.base, c.file), c.index) << platform::printable(c.file);
}

// The flag governs both comparisons: "F.c0003" fails on the base, "f.C0003" on the suffix alone.
TEST(PartIndexOnWindows, ACaseSensitiveFolderTakesOnlyTheExactSpelling) {
  const struct {
    const wchar_t* base;
    const wchar_t* file;
    std::optional<PartIndex> index;
  } cases[] = {
      {L"f", L"f.c0003", 3},
      {L"F", L"F.c0003", 3},
      {L"f", L"F.c0003", std::nullopt},
      {L"f", L"f.C0003", std::nullopt},
      {L"F", L"f.c0001", std::nullopt},
      {L"\u03a9mega", L"\u03c9MEGA.c0002", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(part_index(c.base, c.file, true), c.index) << platform::printable(c.file);
}

// is_first_part compares exactly, so "F.C00" is no first part even though names_equal takes it for
// the same name as "f.c00".
TEST(PartIndexOnWindows, OnlyAnExactC00IsAFirstPart) {
  EXPECT_TRUE(is_first_part(L"f.c00"));
  EXPECT_FALSE(is_first_part(L"F.C00"));
  EXPECT_TRUE(platform::names_equal(L"F.C00", L"f.c00"));
  EXPECT_FALSE(platform::names_equal(L"f.c00", L"f.c00 "));
}

}  // namespace
}  // namespace parts
