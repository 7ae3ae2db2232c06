// cleave.exe, the Windows build, run under Wine as a user runs it. Its
// console output is in text mode: every line ends in CR LF.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cleave_process.h"
#include "scratch.h"

namespace {

using Names = std::vector<std::string>;
constexpr std::string_view kMenu = "1 -> free choice\r\n2 -> 1.44Mo packets\r\n3 -> 15Mo packets\r\n# ";
constexpr std::string_view kFreeChoice = "how many bytes do you want per file ?\r\n# ";

Launch under_wine(const std::string& folder, std::vector<std::string> args) {
  Launch launch;
  launch.runner = {"wine"};
  launch.program = CLEAVE_WINDOWS_EXE;
  launch.args = std::move(args);
  launch.cwd = folder;
  // The arguments reach the program through the locale's character set.
  launch.environment = {"WINEDEBUG=-all", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
  return launch;
}

// The Windows path of a Linux one, through Wine's drive Z:.
std::string windows_path(std::string path) {
  for (auto& c : path)
    if (c == '/') c = '\\';
  return "Z:" + path;
}

void expect_fini(CleaveProcess& cleave) {
  cleave.settle(60000);
  EXPECT_TRUE(cleave.output().ends_with("fini\r\n")) << cleave.output() << cleave.errors();
  EXPECT_TRUE(cleave.running());
  cleave.stop();
}

void expect_error(CleaveProcess& cleave, const std::string& error) {
  cleave.settle(60000);
  EXPECT_EQ(cleave.errors().rfind(error, 0), 0u) << cleave.errors();
  EXPECT_TRUE(cleave.errors().ends_with("\r\n")) << cleave.errors();
  EXPECT_EQ(cleave.output().find("fini"), std::string::npos);
  EXPECT_TRUE(cleave.running());
  cleave.stop();
}

TEST(Windows, WithoutArgumentShowsUsage) {
  Scratch scratch;
  CleaveProcess cleave(under_wine(scratch.dir(), {}));
  int status = cleave.wait_end(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(cleave.output(), "drop a file on me or give a file as parameter\r\n");
}

TEST(Windows, EachMenuAnswerSplitsAndTheSetJoinsBack) {
  const struct {
    const char* typed;
    std::string shown;
    Names parts;
  } cases[] = {
      {"2\r\n", std::string(kMenu), {"f.c00", "f.c0001", "f.c0002"}},
      {"3\r\n", std::string(kMenu), {"f.c00"}},
      {"0\r\n1\r\n0\r\n1000000\r\n",
       std::string(kMenu) + std::string(kMenu) + std::string(kFreeChoice) + std::string(kFreeChoice),
       {"f.c00", "f.c0001", "f.c0002", "f.c0003"}},
  };
  for (const auto& c : cases) {
    Scratch scratch;
    const std::string source = pattern_bytes(3000000);
    scratch.write("f", source);
    {
      CleaveProcess cleave(under_wine(scratch.dir(), {"f"}));
      cleave.type(c.typed);
      expect_fini(cleave);
      EXPECT_EQ(cleave.output(), c.shown + "fini\r\n") << c.typed;
    }
    Names expected = c.parts;
    expected.insert(expected.begin(), "f");
    EXPECT_EQ(scratch.entries(), expected) << c.typed;
    ASSERT_EQ(::unlink(scratch.path("f").c_str()), 0);
    CleaveProcess cleave(under_wine(scratch.dir(), {"f.c00"}));
    expect_fini(cleave);
    EXPECT_EQ(scratch.read("f"), source) << c.typed;
  }
}

TEST(Windows, PathsWithBackslashesAndInFullFromAnotherFolder) {
  Scratch scratch, elsewhere;
  ASSERT_EQ(::mkdir(scratch.path("sub").c_str(), 0755), 0);
  const std::string source = pattern_bytes(2000000);
  scratch.write("sub/f.bin", source);
  {
    CleaveProcess cleave(under_wine(scratch.dir(), {"sub\\f.bin"}));
    cleave.type("2\r\n");
    expect_fini(cleave);
  }
  EXPECT_EQ(scratch.size("sub/f.bin.c0001"), 560000u);
  ASSERT_EQ(::unlink(scratch.path("sub/f.bin").c_str()), 0);
  CleaveProcess cleave(under_wine(elsewhere.dir(), {windows_path(scratch.path("sub/f.bin.c00"))}));
  expect_fini(cleave);
  EXPECT_EQ(scratch.read("sub/f.bin"), source);
  EXPECT_TRUE(elsewhere.entries().empty());
}

TEST(Windows, NameOutsideTheAnsiCodePage) {
  Scratch scratch;
  const std::string name = "\xce\xa9mega \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80.bin";  // Ωmega 日本 😀.bin
  const std::string source = pattern_bytes(2000000);
  scratch.write(name, source);
  {
    CleaveProcess cleave(under_wine(scratch.dir(), {name}));
    cleave.type("2\r\n");
    expect_fini(cleave);
  }
  EXPECT_EQ(scratch.entries(), (Names{name, name + ".c00", name + ".c0001"}));
  ASSERT_EQ(::unlink(scratch.path(name).c_str()), 0);
  {
    CleaveProcess cleave(under_wine(scratch.dir(), {name + ".c00"}));
    expect_fini(cleave);
  }
  EXPECT_EQ(scratch.read(name), source);
  ::unlink(scratch.path(name + ".c0001").c_str());
  CleaveProcess cleave(under_wine(scratch.dir(), {name + ".c00"}));
  expect_fini(cleave);  // a set of one part is whole
}

TEST(Windows, FailuresNameTheFileAndTheReason) {
  const struct {
    const char* what;
    std::vector<std::string> files;
    std::string arg, typed, error;
  } cases[] = {
      {"missing source", {}, "nothing", "3\r\n", "can't open nothing: "},
      {"input ends", {"f"}, "f", "", "no part size given, nothing split"},
      {"missing first part", {}, "f.c00", "", "can't open f.c00: "},
      {"incomplete set",
       {"f.c00", "f.c0001", "f.c0003"},
       "f.c00",
       "",
       "set incomplete: f.c0002 is missing, nothing joined"},
      {"damaged set",
       {"f.c00", "f.c0001"},
       "f.c00",
       "",
       "set damaged: f.c0001 holds 3 bytes, the first part 2, nothing joined"},
  };
  for (const auto& c : cases) {
    Scratch scratch;
    for (const auto& file : c.files)
      scratch.write(file, file == "f.c0001" && std::string(c.what) == "damaged set" ? "abc" : "ab");
    CleaveProcess cleave(under_wine(scratch.dir(), {c.arg}));
    cleave.type(c.typed);
    cleave.close_input();
    SCOPED_TRACE(c.what);
    expect_error(cleave, c.error);
    EXPECT_FALSE(scratch.exists("f") && c.arg == "f.c00");
  }
}

}  // namespace
