// cleave.exe, the Windows build, run under Wine as a user runs it. Its
// console output is in text mode: every line ends in CR LF. Each build is
// started by its own Wine loader, so the process the test sees, signals and
// waits for is cleave.exe itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "cleave_process.h"
#include "run_checks.h"
#include "scratch.h"

namespace {

Launch under_wine(const std::string& folder, std::vector<std::string> args) {
  // Never the user's own prefix: a run of its own, as CI makes.
  if (std::getenv("WINEPREFIX") == nullptr) throw std::runtime_error("WINEPREFIX must name this run's own Wine prefix");
  Launch launch;
  launch.runner = {CLEAVE_WINE_LOADER};
  launch.program = CLEAVE_WINDOWS_EXE;
  launch.args = std::move(args);
  launch.cwd = folder;
  // The arguments reach the program through the locale's character set.
  launch.environment = {"WINEDEBUG=-all", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
  return launch;
}

// A second Windows process of the platform tests' helper: "hold FILE"
// keeps FILE open without sharing its deletion, as an editor does.
Launch helper(const std::string& folder, std::vector<std::string> args) {
  Launch launch = under_wine(folder, std::move(args));
  launch.program = CLEAVE_WINDOWS_HELPER;
  return launch;
}

// The Windows path of a Linux one, through Wine's drive Z:.
std::string windows_path(std::string path) {
  for (auto& c : path)
    if (c == '/') c = '\\';
  return "Z:" + path;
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
      {"2\r\n", menu_text(kWindows), {"f.c00", "f.c0001", "f.c0002"}},
      {"3\r\n", menu_text(kWindows), {"f.c00"}},
      {"0\r\n1\r\n0\r\n1000000\r\n",
       menu_text(kWindows) + menu_text(kWindows) + free_choice_text(kWindows) + free_choice_text(kWindows),
       {"f.c00", "f.c0001", "f.c0002", "f.c0003"}},
  };
  for (const auto& c : cases) {
    Scratch scratch;
    const std::string source = pattern_bytes(3000000);
    scratch.write("f", source);
    {
      CleaveProcess cleave(under_wine(scratch.dir(), {"f"}));
      cleave.type(c.typed);
      expect_fini(cleave, kWindows);
      EXPECT_EQ(cleave.output(), c.shown + "fini\r\n") << c.typed;
    }
    Names expected = c.parts;
    expected.insert(expected.begin(), "f");
    EXPECT_EQ(scratch.entries(), expected) << c.typed;
    ASSERT_EQ(::unlink(scratch.path("f").c_str()), 0);
    CleaveProcess cleave(under_wine(scratch.dir(), {"f.c00"}));
    expect_fini(cleave, kWindows);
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
    expect_fini(cleave, kWindows);
  }
  EXPECT_EQ(scratch.size("sub/f.bin.c0001"), 560000u);
  ASSERT_EQ(::unlink(scratch.path("sub/f.bin").c_str()), 0);
  CleaveProcess cleave(under_wine(elsewhere.dir(), {windows_path(scratch.path("sub/f.bin.c00"))}));
  expect_fini(cleave, kWindows);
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
    expect_fini(cleave, kWindows);
  }
  EXPECT_EQ(scratch.entries(), (Names{name, name + ".c00", name + ".c0001"}));
  ASSERT_EQ(::unlink(scratch.path(name).c_str()), 0);
  {
    CleaveProcess cleave(under_wine(scratch.dir(), {name + ".c00"}));
    expect_fini(cleave, kWindows);
  }
  EXPECT_EQ(scratch.read(name), source);
  ::unlink(scratch.path(name + ".c0001").c_str());
  CleaveProcess cleave(under_wine(scratch.dir(), {name + ".c00"}));
  // A first part of a menu size standing alone has lost the rest of its set.
  expect_error(cleave, "set incomplete: " + name + ".c0001 is missing, nothing joined", kWindows);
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
    expect_error_starting(cleave, c.error, kWindows);
    EXPECT_FALSE(scratch.exists("f") && c.arg == "f.c00");
  }
}

TEST(Windows, PartsOfASetAreFoundWhateverTheirCase) {
  // Windows takes F.C0003 for f.c0003: the gap before it is a gap.
  Scratch scratch;
  scratch.write("f.c00", "ab");
  scratch.write("f.c0001", "ab");
  scratch.write("F.C0003", "a");
  {
    CleaveProcess cleave(under_wine(scratch.dir(), {"f.c00"}));
    expect_error(cleave, "set incomplete: f.c0002 is missing, nothing joined", kWindows);
  }
  EXPECT_FALSE(scratch.exists("f"));
  scratch.write("F.C0002", "ab");
  CleaveProcess cleave(under_wine(scratch.dir(), {"f.c00"}));
  expect_fini(cleave, kWindows);
  EXPECT_EQ(scratch.read("f"), "abababa");
}

TEST(Windows, ASplitIsRefusedBesideNamesOnlyCaseSetsApartWhereTheFolderCannotSay) {
  // Wine's folders keep F and f apart yet answer no question about it, as a
  // Samba share of a Linux folder does, and Wine opens F.c0001 for
  // f.c0001: a split of f that replaced or removed it would lose F's set.
  const std::string refused =
      " may be a part of another set: this folder does not say whether case tells names apart, nothing split\r\n";
  const std::string others = pattern_bytes(3000000);
  const struct {
    bool other_set;    // F split into F.c00 ... F.c0002 first
    const char* lone;  // or only this name beside f, "" for none
  } cases[] = {{true, ""}, {false, "f.C0007"}, {false, "F.c00"}};
  for (const auto& c : cases) {
    Scratch scratch;
    Names before;
    if (c.other_set) {
      scratch.write("F", others);
      CleaveProcess cleave(under_wine(scratch.dir(), {"F"}));
      cleave.type("2\r\n");
      expect_fini(cleave, kWindows);
      before = {"F", "F.c00", "F.c0001", "F.c0002"};
    } else {
      scratch.write(c.lone, "old");
      before = {c.lone};
    }
    ASSERT_EQ(scratch.entries().size(), before.size()) << c.lone;
    scratch.write("f", std::string(100, 'x'));
    {
      CleaveProcess cleave(under_wine(scratch.dir(), {"f"}));
      cleave.type("2\r\n");
      // Which of F's parts the listing meets first is the folder's order.
      expect_error_starting(cleave, c.other_set ? "F.c00" : c.lone + refused.substr(0, 20), kWindows);
      EXPECT_TRUE(cleave.errors().ends_with(refused)) << cleave.errors();
    }
    Names after = before;
    after.push_back("f");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(scratch.entries(), after) << c.lone;
    if (!c.other_set) {
      EXPECT_EQ(scratch.read(c.lone), "old");
      continue;
    }
    // F's set is whole: it joins back into F (f out of the way, which
    // Wine would open for F).
    ASSERT_EQ(::unlink(scratch.path("F").c_str()), 0);
    ASSERT_EQ(::unlink(scratch.path("f").c_str()), 0);
    CleaveProcess cleave(under_wine(scratch.dir(), {"F.c00"}));
    expect_fini(cleave, kWindows);
    EXPECT_TRUE(scratch.read("F") == others);  // 3 MB: not printed
  }
}

TEST(Windows, LongNamesAndDeepPathsSplitAndJoin) {
  // 240 characters leave room for ".c0001" within the limit of 255, not for
  // the temporary name's suffix, which must be shortened; the deep folders
  // make full paths past MAX_PATH (260).
  Scratch scratch;
  std::string deep;
  for (char letter : {'d', 'e', 'g'}) {
    deep += (deep.empty() ? "" : "/") + std::string(100, letter);
    ASSERT_EQ(::mkdir(scratch.path(deep).c_str(), 0755), 0);
  }
  const struct {
    std::string folder, name;
  } cases[] = {{"", std::string(240, 'n')}, {deep + "/", "f.bin"}, {deep + "/", std::string(240, 'm')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + c.name);
    const std::string source = pattern_bytes(1500000);
    scratch.write(c.folder + c.name, source);
    const std::string full = windows_path(scratch.path(c.folder + c.name));
    ASSERT_GT(full.size(), c.folder.empty() ? 240u : 260u);
    {
      CleaveProcess cleave(under_wine(scratch.dir(), {full}));
      cleave.type("2\r\n");
      expect_fini(cleave, kWindows);
    }
    EXPECT_EQ(scratch.size(c.folder + c.name + ".c0001"), 60000u);
    ASSERT_EQ(::unlink(scratch.path(c.folder + c.name).c_str()), 0);
    {
      CleaveProcess cleave(under_wine(scratch.dir(), {full + ".c00"}));
      expect_fini(cleave, kWindows);
    }
    EXPECT_EQ(scratch.read(c.folder + c.name), source);
    ::unlink(scratch.path(c.folder + c.name).c_str());
    ::unlink(scratch.path(c.folder + c.name + ".c00").c_str());
    ::unlink(scratch.path(c.folder + c.name + ".c0001").c_str());
  }
  EXPECT_EQ(scratch.entries(), Names{std::string(100, 'd')});
}

// A name in a folder holds at most 255 UTF-16 units: the longest part name
// of the new set is checked before anything is written, so the old set
// stays whole.
TEST(Windows, APartNameTooLongIsFoundBeforeTheOldSetIsTouched) {
  Scratch scratch;
  const std::string name(250, 'n');  // its ".c00" fits, its ".c0001" does not
  const std::string source = pattern_bytes(2000000);
  scratch.write(name, source);
  scratch.write(name + ".c00", "the old set");
  CleaveProcess cleave(under_wine(scratch.dir(), {name}));
  cleave.type("2\r\n");
  expect_error_starting(cleave, "can't create " + name + ".c0001: ", kWindows);
  EXPECT_EQ(scratch.entries(), (Names{name, name + ".c00"}));
  EXPECT_EQ(scratch.read(name + ".c00"), "the old set");
}

// Windows resolving a path drops the dots and spaces that end it: "x .c00"
// would join into "x", and "report " split "report". Sets made on Linux
// carry such names; the other file stays untouched.
TEST(Windows, NamesEndingInASpaceOrADotReachNoOtherFile) {
  Scratch scratch;
  scratch.write("x", "unrelated");
  scratch.write("x .c00", "joined");
  {
    CleaveProcess cleave(under_wine(scratch.dir(), {"x .c00"}));
    expect_fini(cleave, kWindows);
  }
  EXPECT_EQ(scratch.read("x "), "joined");
  EXPECT_EQ(scratch.read("x"), "unrelated");
  const std::string source = pattern_bytes(2000000);
  scratch.write("report", "unrelated");
  scratch.write("report.", source);
  {
    CleaveProcess cleave(under_wine(scratch.dir(), {"report."}));
    cleave.type("2\r\n");
    expect_fini(cleave, kWindows);
  }
  EXPECT_EQ(scratch.read("report"), "unrelated");
  EXPECT_EQ(scratch.size("report..c0001"), 560000u);
  EXPECT_EQ(scratch.entries(), (Names{"report", "report.", "report..c00", "report..c0001", "x", "x ", "x .c00"}));
}

TEST(Windows, DeviceNamesAreRefusedPlainly) {
  for (const std::string name : {"NUL", "con", "aux.txt", "COM1", "sub\\lpt1.log", "nul.c00", "prn.txt.c00"}) {
    Scratch scratch;
    CleaveProcess cleave(under_wine(scratch.dir(), {name}));
    cleave.type("3\r\n");
    cleave.close_input();
    SCOPED_TRACE(name);
    expect_error(cleave, "can't open " + name + ": is a device name reserved by Windows", kWindows);
    EXPECT_TRUE(scratch.entries().empty());
  }
}

TEST(Windows, ErrorLinesEndWithTheReasonAsTheSystemGivesIt) {
  // The system's text without its full stop, one line, in UTF-8 off a console.
  Scratch scratch;
  const std::string name = "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5.bin";  // été 日.bin
  CleaveProcess cleave(under_wine(scratch.dir(), {name}));
  cleave.type("3\r\n");
  cleave.close_input();
  expect_error_starting(cleave, "can't open " + name + ": ", kWindows);
  const std::string& line = cleave.errors();
  ASSERT_TRUE(line.ends_with("\r\n")) << line;
  std::string reason = line.substr(std::string("can't open " + name + ": ").size());
  reason.resize(reason.size() - 2);
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << line;
  EXPECT_NE(reason.back(), '.') << line;
}

TEST(Windows, APendingFileGoesEvenWhenTheProcessIsKilled) {
  // Deleted on close by the system, however the process ends.
  Scratch scratch;
  CleaveProcess pending(helper(scratch.dir(), {"pending", "f"}));
  ASSERT_TRUE(pending.wait_for_output("pending", 60000)) << pending.output() << pending.errors();
  pending.stop(SIGKILL);
  for (int i = 0; i < 100 && !scratch.entries().empty(); ++i) ::usleep(50000);
  EXPECT_TRUE(scratch.entries().empty()) << scratch.entries().size();
}

// What Windows does five seconds after the window is closed, and what End
// task does at once: the process ends where it is. The parts written so far
// may stay, never a first part, so nothing can be joined by mistake.
TEST(Windows, ASplitKilledDuringTheWorkLeavesNothingJoinable) {
  Scratch scratch;
  scratch.write("f", pattern_bytes(3000000));
  CleaveProcess cleave(under_wine(scratch.dir(), {"f"}));
  // Parts of 1000 bytes: thousands of files, seconds of work under Wine.
  cleave.type("1\r\n1000\r\n");
  for (int i = 0; i < 6000 && !scratch.exists("f.c0002"); ++i) ::usleep(10000);
  ASSERT_TRUE(scratch.exists("f.c0002")) << cleave.output() << cleave.errors();
  cleave.stop(SIGKILL);
  for (int i = 0; i < 100 && scratch.exists("f.c00"); ++i) ::usleep(50000);
  // Parts are taken in order, but for the last one, which comes second:
  // the one before it is there only at the end.
  ASSERT_FALSE(scratch.exists("f.c2999")) << "the split ended before it was killed";
  for (const std::string& entry : scratch.entries()) {
    EXPECT_NE(entry, "f.c00");
    EXPECT_EQ(entry.find("cleave-partial"), std::string::npos) << entry;
  }
  CleaveProcess join(under_wine(scratch.dir(), {"f.c00"}));
  expect_error_starting(join, "can't open f.c00: ", kWindows);
}

// A run names its folder once: a folder moved away in the middle of a run
// (from outside Wine, which the held handle cannot stop) and another put at
// its path take nothing of the run's; what it makes lands in the folder it
// opened. (Wine's server renames by a file's path as it last knew it, so
// the final rename after such a move fails under Wine: only where the run
// writes is shown here.)
TEST(Windows, AFolderMovedDuringTheRunGetsNothingAtItsOldPath) {
  Scratch scratch;
  ASSERT_EQ(::mkdir(scratch.path("held").c_str(), 0755), 0);
  CleaveProcess publisher(helper(scratch.dir(), {"publish-after-move", "held"}));
  ASSERT_TRUE(publisher.wait_for_output("open", 60000)) << publisher.output() << publisher.errors();
  ASSERT_EQ(::rename(scratch.path("held").c_str(), scratch.path("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(scratch.path("held").c_str(), 0755), 0);
  publisher.type("\n");
  ASSERT_TRUE(publisher.wait_for_output("published: ", 60000)) << publisher.output();
  publisher.wait_end(60000);
  std::printf("%s", publisher.output().c_str());
  // The new folder at the old path got nothing; the moved one got the file
  // (Windows: as "f"; Wine: under its temporary name).
  EXPECT_EQ(::rmdir(scratch.path("held").c_str()), 0) << "the folder now at the old path was written to";
  std::vector<std::string> made;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path("moved")))
    made.push_back(entry.path().filename().string());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0] == "f" || made[0].starts_with("f.cleave-partial-")) << made[0];
}

TEST(Windows, AFileHeldByAnotherProgramIsSeenInUse) {
  Scratch scratch;
  scratch.write("f", "x");
  auto obstacle = [&] {
    CleaveProcess look(helper(scratch.dir(), {"obstacle", "f"}));
    look.wait_end(60000);
    return look.output();
  };
  EXPECT_EQ(obstacle(), "none\r\n");
  CleaveProcess holder(helper(scratch.dir(), {"hold", "f"}));
  ASSERT_TRUE(holder.wait_for_output("held", 60000));
  EXPECT_EQ(obstacle(), "in use\r\n");
  holder.close_input();
  holder.wait_end(60000);
  EXPECT_EQ(obstacle(), "none\r\n");
  ASSERT_EQ(::chmod(scratch.path("f").c_str(), 0444), 0);
  EXPECT_EQ(obstacle(), "read-only\r\n");
}

// What a join and a re-split must see before any work: the file to replace
// open in another program, or read-only (Wine shows a file without write
// permission as read-only).
TEST(Windows, AJoinOntoAFileInUseOrReadOnlyChangesNothing) {
  Scratch scratch;
  scratch.write("f.c00", "new");
  scratch.write("f", "old");
  {
    CleaveProcess holder(helper(scratch.dir(), {"hold", "f"}));
    ASSERT_TRUE(holder.wait_for_output("held", 60000));
    CleaveProcess cleave(under_wine(scratch.dir(), {"f.c00"}));
    expect_error(cleave, "f is in use by another program, nothing joined", kWindows);
    holder.close_input();
    holder.wait_end(60000);
  }
  EXPECT_EQ(scratch.read("f"), "old");
  ASSERT_EQ(::chmod(scratch.path("f").c_str(), 0444), 0);
  {
    CleaveProcess cleave(under_wine(scratch.dir(), {"f.c00"}));
    expect_error(cleave, "f is read-only, nothing joined", kWindows);
  }
  EXPECT_EQ(scratch.read("f"), "old");
  EXPECT_EQ(scratch.entries(), (Names{"f", "f.c00"}));
}

TEST(Windows, AReSplitKeepsTheOldSetWhenAPartIsInUse) {
  Scratch scratch;
  const std::string source = pattern_bytes(2000000);
  scratch.write("f", source);
  scratch.write("f.c00", "old0");
  scratch.write("f.c0001", "old1");
  scratch.write("f.c0002", "old2");
  CleaveProcess holder(helper(scratch.dir(), {"hold", "f.c0002"}));
  ASSERT_TRUE(holder.wait_for_output("held", 60000));
  {
    CleaveProcess cleave(under_wine(scratch.dir(), {"f"}));
    cleave.type("2\r\n");
    expect_error(cleave, "f.c0002 is in use by another program, nothing split", kWindows);
  }
  holder.close_input();
  holder.wait_end(60000);
  EXPECT_EQ(scratch.read("f.c00"), "old0");
  EXPECT_EQ(scratch.read("f.c0001"), "old1");
  EXPECT_EQ(scratch.read("f.c0002"), "old2");
}

// A holder that shares reading, writing and deletion still keeps a plain
// rename from replacing the file: each sharing a holder may choose is seen
// before any work, at the name a join replaces and at a part name of a
// re-split, and the old files stay as they were.
TEST(Windows, EveryHolderIsSeenWhateverItShares) {
  for (const std::string sharing : {"-", "r", "rw", "rd", "rwd", "d", "wd"}) {
    SCOPED_TRACE("holder sharing " + sharing);
    {
      Scratch scratch;
      scratch.write("f.c00", "new");
      scratch.write("f", "old");
      CleaveProcess holder(helper(scratch.dir(), {"hold", "f", sharing}));
      ASSERT_TRUE(holder.wait_for_output("held", 60000));
      CleaveProcess cleave(under_wine(scratch.dir(), {"f.c00"}));
      expect_error(cleave, "f is in use by another program, nothing joined", kWindows);
      holder.close_input();
      holder.wait_end(60000);
      EXPECT_EQ(scratch.read("f"), "old");
      EXPECT_EQ(scratch.entries(), (Names{"f", "f.c00"}));
    }
    Scratch scratch;
    scratch.write("f", pattern_bytes(2000000));
    scratch.write("f.c00", "old0");
    scratch.write("f.c0001", "old1");
    scratch.write("f.c0002", "old2");
    CleaveProcess holder(helper(scratch.dir(), {"hold", "f.c0002", sharing}));
    ASSERT_TRUE(holder.wait_for_output("held", 60000));
    CleaveProcess cleave(under_wine(scratch.dir(), {"f"}));
    cleave.type("2\r\n");
    expect_error(cleave, "f.c0002 is in use by another program, nothing split", kWindows);
    holder.close_input();
    holder.wait_end(60000);
    EXPECT_EQ(scratch.read("f.c00"), "old0");
    EXPECT_EQ(scratch.read("f.c0001"), "old1");
    EXPECT_EQ(scratch.read("f.c0002"), "old2");
  }
}

}  // namespace

namespace {

// Waits until the folder holds exactly expected (a name being deleted
// goes when its last handle closes), at most a few seconds.
bool entries_become(const Scratch& scratch, const Names& expected) {
  for (int i = 0; i < 100 && scratch.entries() != expected; ++i) ::usleep(50000);
  return scratch.entries() == expected;
}

// A viewer, an indexer or a sync client reading an old part's attributes
// holds no data and shares everything: the re-split replaces the old set
// all the same, the old part's name free at once for the new one, and
// nothing of the old part stays once the holder lets go.
TEST(Windows, AReSplitReplacesOldPartsThatAViewerHoldsOpen) {
  for (const std::string held : {"f.c0001", "f.c00", "f.c0002"}) {
    SCOPED_TRACE(held);
    Scratch scratch;
    const std::string source = pattern_bytes(3000000);
    scratch.write("f", source);
    scratch.write("f.c00", "old0");
    scratch.write("f.c0001", "old1");
    scratch.write("f.c0002", "old2");
    CleaveProcess holder(helper(scratch.dir(), {"peek", held}));
    ASSERT_TRUE(holder.wait_for_output("held", 60000)) << holder.errors();
    {
      CleaveProcess cleave(under_wine(scratch.dir(), {"f"}));
      cleave.type("2\r\n");
      expect_fini(cleave, kWindows);
    }
    EXPECT_EQ(scratch.size("f.c0001"), 1440000u);
    holder.close_input();
    holder.wait_end(60000);
    EXPECT_TRUE(entries_become(scratch, {"f", "f.c00", "f.c0001", "f.c0002"})) << scratch.entries().size();
    ASSERT_EQ(::unlink(scratch.path("f").c_str()), 0);
    CleaveProcess join(under_wine(scratch.dir(), {"f.c00"}));
    expect_fini(join, kWindows);
    EXPECT_TRUE(scratch.read("f") == source);  // 3 MB: not printed
  }
}

// The folder a run works in is held so that no other Windows program can
// move it away while the run lasts (Explorer, a sync client): the move is
// refused as a sharing violation and the split ends whole where it began.
TEST(Windows, TheFolderOfARunCannotBeMovedByAnotherProgram) {
  Scratch scratch;
  ASSERT_EQ(::mkdir(scratch.path("dirA").c_str(), 0755), 0);
  const std::string source = pattern_bytes(3000000);
  scratch.write("dirA/big", source);
  // Not the folder the run starts in: a process's current folder is held
  // by the system already.
  CleaveProcess cleave(under_wine(scratch.dir(), {"dirA\\big"}));
  // Parts of 1000 bytes: thousands of files, seconds of work under Wine.
  cleave.type("1\r\n1000\r\n");
  for (int i = 0; i < 6000 && !scratch.exists("dirA/big.c0002"); ++i) ::usleep(10000);
  ASSERT_TRUE(scratch.exists("dirA/big.c0002")) << cleave.output() << cleave.errors();
  std::string moved;
  {
    CleaveProcess mover(helper(scratch.dir(), {"move", "dirA", "dirB"}));
    mover.wait_end(60000);
    moved = mover.output();
  }
  ASSERT_FALSE(scratch.exists("dirA/big.c00")) << "the split ended before the move";
  EXPECT_EQ(moved, "refused 32\r\n");  // ERROR_SHARING_VIOLATION
  expect_fini(cleave, kWindows);
  EXPECT_FALSE(scratch.exists("dirB"));
  EXPECT_EQ(scratch.size("dirA/big.c2999"), 1000u);
  ASSERT_EQ(::unlink(scratch.path("dirA/big").c_str()), 0);
  CleaveProcess join(under_wine(scratch.dir(), {"dirA\\big.c00"}));
  expect_fini(join, kWindows);
  EXPECT_TRUE(scratch.read("dirA/big") == source);  // 3 MB: not printed
}

// A range of the source another program has locked (a database's lock
// bytes) cannot be read: it is found before the old set is touched.
TEST(Windows, ARangeOfTheSourceLockedByAnotherProgramIsFoundBeforeTheOldSetIsTouched) {
  Scratch scratch;
  scratch.write("f", pattern_bytes(3000000));
  scratch.write("f.c00", "old0");
  scratch.write("f.c0001", "old1");
  {
    CleaveProcess locker(helper(scratch.dir(), {"lock", "f", "2000000", "512"}));
    ASSERT_TRUE(locker.wait_for_output("locked", 60000)) << locker.errors();
    {
      CleaveProcess cleave(under_wine(scratch.dir(), {"f"}));
      cleave.type("2\r\n");
      expect_error(cleave, "f is in use by another program, nothing split", kWindows);
    }
    EXPECT_EQ(scratch.entries(), (Names{"f", "f.c00", "f.c0001"}));
    EXPECT_TRUE(scratch.read("f.c00") == "old0");  // else 1.44 MB: not printed
    EXPECT_TRUE(scratch.read("f.c0001") == "old1");
    locker.close_input();
    locker.wait_end(60000);
  }
  // The lock gone, the same split goes through.
  CleaveProcess cleave(under_wine(scratch.dir(), {"f"}));
  cleave.type("2\r\n");
  expect_fini(cleave, kWindows);
  EXPECT_EQ(scratch.size("f.c0002"), 120000u);
}

// A name of the 8.3 shape may be another file's short name, which Windows
// (and Wine) open as that file: a join whose target, or a split whose
// first part, is such a name would replace or remove the other file.
TEST(Windows, AnotherFilesShortNameIsNeverTakenForTheNameAsked) {
  auto short_name = [](const Scratch& scratch, const std::string& file) {
    CleaveProcess ask(helper(scratch.dir(), {"short-name", file}));
    ask.wait_end(60000);
    std::string name = ask.output();
    if (name.ends_with("\r\n")) name.resize(name.size() - 2);
    return name;
  };
  {
    // The join of X.c00 into X, where X is the short name of "keep this one".
    Scratch scratch;
    scratch.write("keep this one", "precious");
    const std::string other = short_name(scratch, "keep this one");
    ASSERT_NE(other.find('~'), std::string::npos) << other;
    scratch.write(other + ".c00", "joined");
    CleaveProcess cleave(under_wine(scratch.dir(), {other + ".c00"}));
    expect_error_starting(cleave, "can't ", kWindows);
    EXPECT_TRUE(cleave.errors().find(other + ": is the short name of another file") != std::string::npos)
        << cleave.errors();
    EXPECT_TRUE(scratch.read("keep this one") == "precious");
    EXPECT_EQ(scratch.entries(), (Names{other + ".c00", "keep this one"}));
  }
  {
    // A split of a short name would cut up the other file under a name it
    // does not have.
    Scratch scratch;
    scratch.write("a long file name", "precious");
    const std::string other = short_name(scratch, "a long file name");
    ASSERT_NE(other.find('~'), std::string::npos) << other;
    CleaveProcess cleave(under_wine(scratch.dir(), {other}));
    cleave.type("2\r\n");
    cleave.close_input();
    expect_error(cleave, "can't open " + other + ": is the short name of another file", kWindows);
    EXPECT_EQ(scratch.entries(), Names{"a long file name"});
  }
  {
    // The split of a file whose first part's name is another file's short
    // name: a part of another set, which the removal of an old set would take.
    Scratch scratch;
    scratch.write("longer name.c00-kept", "precious");
    const std::string other = short_name(scratch, "longer name.c00-kept");
    ASSERT_TRUE(other.ends_with(".C00")) << other;
    const std::string base = other.substr(0, other.size() - 4);
    scratch.write(base, pattern_bytes(2000000));
    CleaveProcess cleave(under_wine(scratch.dir(), {base}));
    cleave.type("2\r\n");
    cleave.close_input();
    expect_error_starting(cleave, "can't ", kWindows);
    EXPECT_TRUE(cleave.errors().find(": is the short name of another file") != std::string::npos) << cleave.errors();
    EXPECT_TRUE(scratch.read("longer name.c00-kept") == "precious");
    EXPECT_EQ(scratch.entries(), (Names{base, "longer name.c00-kept"}));
  }
}

}  // namespace
