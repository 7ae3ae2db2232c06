// The free choice of a part size, answered as a user types it: only a plain
// number is taken, anything else is asked again.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "cleave_process.h"
#include "scratch.h"

namespace {

constexpr std::string_view kMenu = "1 -> free choice\n2 -> 1.44Mo packets\n3 -> 15Mo packets\n# ";
constexpr std::string_view kFreeChoice = "how many bytes do you want per file ?\n# ";
using Names = std::vector<std::string>;

// Splits a 250-byte f, typing typed, and expects parts of 100 bytes after the
// free choice was asked times times.
void expect_parts_of_100(const std::string& typed, int times) {
  Scratch scratch;
  const std::string source = pattern_bytes(250);
  scratch.write("f", source);
  Launch launch;
  launch.args = {"f"};
  launch.cwd = scratch.dir();
  CleaveProcess cleave(launch);
  cleave.type(typed);
  cleave.settle();
  std::string expected(kMenu);
  for (int i = 0; i < times; ++i) expected += kFreeChoice;
  EXPECT_EQ(cleave.output(), expected + "fini\n") << typed;
  EXPECT_EQ(cleave.errors(), "");
  EXPECT_EQ(scratch.entries(), (Names{"f", "f.c00", "f.c0001", "f.c0002"})) << typed;
  EXPECT_EQ(scratch.read("f.c00"), source.substr(0, 100));
  EXPECT_EQ(scratch.read("f.c0002"), source.substr(200));
  cleave.stop();
}

TEST(FreeChoice, TheMenusNumberWithSeparatorsIsAskedAgain) { expect_parts_of_100("1\n1,440,000\n100\n", 2); }

TEST(FreeChoice, EveryAnswerThatIsNoPlainNumberIsAskedAgain) {
  // Each of these read up to its first non-digit would give parts of 1 byte
  // or of 0 bytes; the last one is beyond a signed 64-bit value.
  expect_parts_of_100("1\n1 440 000\n1.5e6\n1M\n1_000\n2abc\n-5\n0\n\n+\n9223372036854775808\n \t+100 \n", 11);
}

}  // namespace
