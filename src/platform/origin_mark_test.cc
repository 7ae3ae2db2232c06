/*
 * Checks the parsing of marks and the choice among them with tables of plain text, so no file or
 * stream is needed. One test feeds zone_of_mark single marks; the other shows a fresh
 * StrictestMark a list of them in order and compares the text it keeps.
 */
#include "platform/origin_mark.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// The carriage returns have to be trimmed off the value, and the line after zone_line is a key
// that is passed over.
std::string mark(const std::string& zone_line) {
  return "[ZoneTransfer]\r\n" + zone_line + "\r\nHostUrl=https://example.org/f.c00\r\n";
}

TEST(OriginMark, TheZoneIsReadFromTheZoneTransferSection) {
  const struct {
    std::string mark;
    unsigned zone;
  } cases[] = {
      {mark("ZoneId=3"), 3},
      {mark("ZoneId=4"), 4},
      {mark("ZoneId=0"), 0},
      {mark("zoneid = 2 "), 2},
      {"[ZoneTransfer]\nZoneId=1\n", 1},
      {"[Other]\r\nZoneId=0\r\n[ZoneTransfer]\r\nZoneId=4\r\n", 4},
      // What reads as no zone is taken for the Internet.
      {mark("HostUrl=x"), 3},
      {mark("ZoneId="), 3},
      {mark("ZoneId=two"), 3},
      {mark("ZoneId=-1"), 3},
      {mark("ZoneId=99999"), 3},
      {"[Other]\r\nZoneId=0\r\n", 3},
      {"garbage", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(zone_of_mark(c.mark), c.zone) << c.mark;
}

TEST(OriginMark, TheMostRestrictedMarkOfAllIsKept) {
  const struct {
    const char* what;
    std::vector<std::string> marks;
    std::string kept;
  } cases[] = {
      {"none", {}, ""},
      {"only empty ones", {"", ""}, ""},
      {"the first part's only", {mark("ZoneId=3")}, mark("ZoneId=3")},
      {"a later part's, stricter", {mark("ZoneId=3"), "", mark("ZoneId=4"), mark("ZoneId=2")}, mark("ZoneId=4")},
      {"a later part's where the first has none", {"", mark("ZoneId=1")}, mark("ZoneId=1")},
      {"of one zone, the first", {mark("ZoneId=3"), "[ZoneTransfer]\r\nZoneId=3\r\n"}, mark("ZoneId=3")},
      {"an unreadable zone over a trusted one", {mark("ZoneId=2"), mark("ZoneId=x")}, mark("ZoneId=x")},
  };
  for (const auto& c : cases) {
    StrictestMark strictest;
    // For zones 3, none, 4 and 2 the kept text goes from 3 to 4: the empty mark changes nothing
    // and 2 is below 4.
    for (const auto& m : c.marks) strictest.consider(m);
    EXPECT_EQ(strictest.text(), c.kept) << c.what;
    EXPECT_EQ(strictest.empty(), c.kept.empty()) << c.what;
  }
}

}  // namespace
}  // namespace platform
