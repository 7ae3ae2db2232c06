// The built program, run as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "cleave_process.h"
#include "run_checks.h"
#include "scratch.h"
#include "work_in_progress.h"

namespace {

class EndToEnd : public ::testing::Test {
 protected:
  Launch in_scratch(std::vector<std::string> args) { return in_folder(scratch.dir(), std::move(args)); }
  Scratch scratch;
};

TEST_F(EndToEnd, WithoutArgumentShowsUsageAndExitsZero) {
  CleaveProcess cleave(Launch{});
  int status = cleave.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(cleave.output(), "drop a file on me or give a file as parameter\n");
  EXPECT_EQ(cleave.errors(), "");
}

TEST_F(EndToEnd, SplitsThroughTheMenuWithExactlyTheDialogueOnAPipe) {
  std::string source = pattern_bytes(3000000);
  scratch.write("data.bin", source);
  CleaveProcess cleave(in_scratch({"data.bin", "ignored.c00"}));
  ASSERT_TRUE(cleave.wait_for_output("# "));
  cleave.type("2\n");
  expect_fini(cleave);
  EXPECT_EQ(cleave.output(), menu_text() + "fini\n");
  EXPECT_EQ(scratch.entries(), (Names{"data.bin", "data.bin.c00", "data.bin.c0001", "data.bin.c0002"}));
  EXPECT_EQ(scratch.read("data.bin.c00") + scratch.read("data.bin.c0001") + scratch.read("data.bin.c0002"), source);
}

TEST_F(EndToEnd, FreeChoiceTypedAheadAndAskedAgainForNonsense) {
  // Every answer the dialogue's table asks again, the program asks again:
  // "1,440,000" read up to its first comma would give parts of 1 byte.
  scratch.write("f", "0123456789");
  CleaveProcess cleave(in_scratch({"f"}));
  cleave.type("1\n-5\n1,440,000\n0\n4\n");
  expect_fini(cleave);
  const std::string asked = free_choice_text();
  EXPECT_EQ(cleave.output(), menu_text() + asked + asked + asked + asked + "fini\n");
  EXPECT_EQ(scratch.read("f.c0002"), "89");
}

TEST_F(EndToEnd, JoinsInTheFolderOfTheFirstPartGivenInFull) {
  Scratch elsewhere;
  scratch.write("f.c00", "0123");
  scratch.write("f.c0001", "45");
  CleaveProcess cleave(in_folder(elsewhere.dir(), {scratch.path("f.c00")}));
  expect_fini(cleave);
  EXPECT_EQ(cleave.output(), "fini\n");
  EXPECT_EQ(scratch.read("f"), "012345");
  EXPECT_TRUE(elsewhere.entries().empty());
}

TEST_F(EndToEnd, ClearsTheScreenOnlyOnATerminal) {
  scratch.write("f", "0123456789");
  Launch launch = in_scratch({"f"});
  launch.output_on_terminal = true;
  CleaveProcess cleave(launch);
  cleave.type("0\n3\n");
  cleave.settle();
  const std::string clear = "\033[H\033[2J\033[3J";
  // On a terminal the file's summary stands above the menu.
  const std::string menu = "f: 10 bytes; 2 makes 1 part, 3 makes 1 part\r\n" + menu_text(kTerminal);
  // Asked again, it says why under the menu, above the prompt.
  std::string again = menu;
  again.insert(again.size() - 2, "type 1, 2 or 3\r\n");
  EXPECT_EQ(cleave.output(), clear + menu + clear + again + "fini\r\n");
}

TEST_F(EndToEnd, FailuresAreOneLineAndNoFini) {
  const struct {
    const char* what;
    std::vector<std::string> setup;  // names to create: "dir/" a folder, "a->b" a symbolic link, "a=>b" a hard link
    std::string arg;
    std::string typed;
    std::string error;  // '@' stands for the scratch folder
    Names after;
  } cases[] = {
      {"missing source", {}, "nothing", "3\n", "can't open nothing: No such file or directory", {}},
      {"source is a folder", {"dir/"}, "dir", "3\n", "can't open dir: Is a directory", {"dir"}},
      {"folder where a part goes",
       {"f", "f.c0001/"},
       "f",
       "1\n4\n",
       "can't create f.c0001: Is a directory",
       {"f", "f.c0001"}},
      {"source given as a link onto a part name",
       {"f.c0002", "f->f.c0002"},
       "f",
       "1\n4\n",
       "f.c0002 is f itself, nothing split",
       {"f", "f.c0002"}},
      {"hard link onto the source",
       {"f", "f.c00=>f"},
       "f",
       "1\n4\n",
       "f.c00 is f itself, nothing split",
       {"f", "f.c00"}},
      {"input ends in the menu", {"f"}, "f", "0\n", "no part size given, nothing split", {"f"}},
      {"input ends in the free choice", {"f"}, "f", "1\n", "no part size given, nothing split", {"f"}},
      {"missing first part", {}, "f.c00", "", "can't open f.c00: No such file or directory", {}},
      {"folder in the set",
       {"f.c00", "f.c0001/"},
       "f.c00",
       "",
       "can't open f.c0001: Is a directory",
       {"f.c00", "f.c0001"}},
      {"dangling link in the set",
       {"f.c00", "f.c0001->nowhere"},
       "f.c00",
       "",
       "can't open f.c0001: No such file or directory",
       {"f.c00", "f.c0001"}},
      {"incomplete set",
       {"f.c00", "f.c0001", "f.c0003"},
       "f.c00",
       "",
       "set incomplete: f.c0002 is missing, nothing joined",
       {"f.c00", "f.c0001", "f.c0003"}},
      {"last parts missing",
       {"f.c00", "f.c0001"},
       "f.c00",
       "",
       "set incomplete: f.c0002 is missing, nothing joined",
       {"f.c00", "f.c0001"}},
      {"a FIFO in the set",
       {"f.c00", "f.c0001|"},
       "f.c00",
       "",
       "f.c0001 is not a regular file, nothing joined",
       {"f.c00", "f.c0001"}},
      {"base name is a folder", {"f.c00", "f/"}, "f.c00", "", "can't create f: Is a directory", {"f", "f.c00"}},
      {"first part without a base name",
       {".c00"},
       ".c00",
       "",
       ".c00 has no base name to join into, nothing joined",
       {".c00"}},
      {"first part in a folder without a base name",
       {"d/", "d/.c00"},
       "d/.c00",
       "",
       "d/.c00 has no base name to join into, nothing joined",
       {"d"}},
  };
  for (const auto& c : cases) {
    Scratch dir;
    for (const auto& entry : c.setup) {
      auto arrow = entry.find("->"), hard = entry.find("=>");
      if (entry.ends_with("/")) {
        ::mkdir(dir.path(entry).c_str(), 0755);
      } else if (entry.ends_with("|")) {
        ASSERT_EQ(::mkfifo(dir.path(entry.substr(0, entry.size() - 1)).c_str(), 0644), 0);
      } else if (arrow != std::string::npos) {
        ASSERT_EQ(::symlink(entry.substr(arrow + 2).c_str(), dir.path(entry.substr(0, arrow)).c_str()), 0);
      } else if (hard != std::string::npos) {
        ASSERT_EQ(::link(dir.path(entry.substr(hard + 2)).c_str(), dir.path(entry.substr(0, hard)).c_str()), 0);
      } else {
        dir.write(entry, "0123456789");
      }
    }
    CleaveProcess cleave(in_folder(dir.dir(), {c.arg}));
    cleave.type(c.typed);
    cleave.close_input();
    SCOPED_TRACE(c.what);
    expect_error(cleave, c.error);
    EXPECT_EQ(dir.entries(), c.after);
    struct stat f_info {};
    if (::lstat(dir.path("f").c_str(), &f_info) == 0 && S_ISREG(f_info.st_mode)) {
      EXPECT_EQ(dir.read("f"), "0123456789");
    }
  }
}

// What a terminal is told besides (why an answer was not taken, which part
// to give to join, a name that cannot be opened told before the questions,
// a lone first part) never reaches a pipe: it gets the questions, "fini"
// or the one error line, in the order it always had.
TEST_F(EndToEnd, APipeGetsOnlyTheQuestionsFiniAndTheErrorLine) {
  const std::string menu = menu_text(), asked = free_choice_text();
  const struct {
    const char* what;
    Names files;
    std::string arg, typed, output, error;
  } cases[] = {
      {"answers not taken",
       {"f"},
       "f",
       "4\nabc\n\n15M\n1\n15M\n0\n1,440,000\n4\n",
       menu + menu + menu + menu + menu + asked + asked + asked + asked + "fini\n",
       ""},
      {"a later part beside its first", {"r.c00", "r.c0001"}, "r.c0001", "2\n", menu + "fini\n", ""},
      {"a lone first part", {"x.c00"}, "x.c00", "", "fini\n", ""},
      {"a misspelt name", {}, "misspelt", "2\n", menu, "can't open misspelt: No such file or directory"},
      {"a folder", {"d/"}, "d", "2\n", menu, "can't open d: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    for (const auto& name : c.files) {
      if (name.ends_with("/"))
        ASSERT_EQ(::mkdir(dir.path(name).c_str(), 0755), 0);
      else
        dir.write(name, "0123456789");
    }
    CleaveProcess cleave(in_folder(dir.dir(), {c.arg}));
    cleave.type(c.typed);
    if (c.error.empty()) {
      expect_fini(cleave);
    } else {
      cleave.close_input();
      expect_error(cleave, c.error);
    }
    EXPECT_EQ(cleave.output(), c.output);
  }
}

// A name is the user's to choose, bytes and all: a line feed in it would
// split the one error line, an escape (C0 ESC or UTF-8's C1 CSI) would
// steer the terminal. Each shows as '?'; a valid UTF-8 name stays as given.
TEST_F(EndToEnd, ControlsInANameShowAsQuestionMarksInTheOneErrorLine) {
  const struct {
    const char* what;
    std::vector<std::string> files;    // made with ten bytes each
    std::vector<std::string> folders;  // made empty
    std::string arg;
    std::string typed;
    std::string error;
  } cases[] = {
      {"a line feed, source missing", {}, {}, "a\nb", "3\n", "can't open a?b: No such file or directory"},
      {"an erase-screen escape, source missing",
       {},
       {},
       "a\x1b[2J",
       "3\n",
       "can't open a?[2J: No such file or directory"},
      {"a C1 CSI, part missing",
       {"x\xc2\x9by.c00", "x\xc2\x9by.c0002"},
       {},
       "x\xc2\x9by.c00",
       "",
       "set incomplete: x?y.c0001 is missing, nothing joined"},
      {"a line feed and DEL, folder where a part goes",
       {"a\nb\x7f"},
       {"a\nb\x7f.c0001"},
       "a\nb\x7f",
       "1\n4\n",
       "can't create a?b?.c0001: Is a directory"},
      {"UTF-8 letters and a C1 lookalike kept",
       {},
       {},
       "caf\xc3\xa9\xc2\xa0",
       "3\n",
       "can't open caf\xc3\xa9\xc2\xa0: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    for (const auto& file : c.files) dir.write(file, "0123456789");
    for (const auto& folder : c.folders) ASSERT_EQ(::mkdir(dir.path(folder).c_str(), 0755), 0);
    CleaveProcess cleave(in_folder(dir.dir(), {c.arg}));
    cleave.type(c.typed);
    cleave.close_input();
    expect_error(cleave, c.error);
  }
}

// A run under strace: the calls it made over every thread, a line each as
// strace gives them ("pid name(arguments) = result", or the two halves of a
// call that another thread's interrupted: "pid name(... <unfinished ...>"
// and "pid <... name resumed>..."), and what it wrote. strace_options may
// name the calls traced (all by default) and what is done to them.
struct Traced {
  std::vector<std::string> calls;
  std::string output, errors;
};

Traced trace_of(const Scratch& scratch, Launch launch, const std::string& typed,
                const std::vector<std::string>& strace_options = {}) {
  launch.runner = {"strace", "-f", "-qq", "-o", scratch.path("calls")};
  launch.runner.insert(launch.runner.end(), strace_options.begin(), strace_options.end());
  CleaveProcess cleave(launch);
  cleave.type(typed);
  cleave.settle();  // until fini or an error
  // Once it idles nothing more is traced: the program (strace's child) is
  // ended, and strace with it, its trace complete.
  std::ifstream children("/proc/" + std::to_string(cleave.pid()) + "/task/" + std::to_string(cleave.pid()) +
                         "/children");
  pid_t traced = 0;
  EXPECT_TRUE(children >> traced) << "strace started no program";
  if (traced > 0) {
    EXPECT_EQ(::kill(traced, SIGKILL), 0);
  }
  EXPECT_NE(cleave.wait_end(20000), -1);
  Traced run{{}, cleave.output(), cleave.errors()};
  std::ifstream trace(scratch.path("calls"));
  for (std::string line; std::getline(trace, line);) run.calls.push_back(line);
  return run;
}

// The calls a run makes, by name, counted over every thread.
std::map<std::string, long> calls_of(const Scratch& scratch, Launch launch, const std::string& typed) {
  const Traced run = trace_of(scratch, std::move(launch), typed);
  EXPECT_TRUE(run.output.ends_with("fini\n")) << run.errors;
  std::map<std::string, long> calls;
  for (const std::string& line : run.calls) {
    std::istringstream fields(line);
    std::string pid, call;
    fields >> pid >> call;
    if (call.rfind("<...", 0) == 0 || call.rfind("+++", 0) == 0 || call.rfind("---", 0) == 0) continue;
    ++calls[call.substr(0, call.find('('))];
  }
  return calls;
}

// A split into small parts, and their join, make per part only the calls
// it needs: no status call whose answer the run has (the source's, a new
// part's bits and group read once it is made, a part's read as it was
// opened ahead), no note for the undo written per part, no writeback hint
// for a part of a page, and so no copy of its handle.
TEST_F(EndToEnd, ASplitIntoSmallPartsAndItsJoinMakeOnlyTheCallsEachPartNeeds) {
  if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
  if (std::getenv("CLEAVE_UNDER_VALGRIND")) GTEST_SKIP() << "Valgrind and strace do not trace one process together";
  // Two sets, of 16 parts and of 1040: what a part costs is the difference
  // over the 1024 parts more, whatever the run's start costs (a sanitizer's
  // runtime makes calls of its own).
  constexpr long kFew = 16, kMore = 1024;
  struct Case {
    const char* run;
    long status_calls;  // a part's most status calls (newfstatat, fstat, statx)
    long all_calls;     // a part's most calls of any kind but wake-ups
  };
  // The split: the part's creation, its identity (for the undo), the look
  // for a list its folder gave it, the group's bits, the copy, the close,
  // and as every part is forced, its copy for the sync queue, the sync and
  // that copy's close. The join: the part's open and status, the hint to
  // read it ahead, its list, the copy, the look after it, the close.
  for (const Case& c : {Case{"split", 1, 9}, Case{"join", 2, 7}}) {
    SCOPED_TRACE(c.run);
    std::map<std::string, long> calls[2];
    for (int set = 0; set < 2; ++set) {
      const long parts = set == 0 ? kFew : kFew + kMore;
      std::string name = "f";
      name += std::to_string(parts);
      const std::string source = pattern_bytes(static_cast<std::size_t>(4096 * (parts - 1) + 100));
      if (std::string(c.run) == "split") {
        scratch.write(name, source);
        calls[set] = calls_of(scratch, in_scratch({name}), "1\n4096\n");
        ASSERT_EQ(::rename(scratch.path(name).c_str(), scratch.path(name + ".kept").c_str()), 0);
      } else {
        calls[set] = calls_of(scratch, in_scratch({name + ".c00"}), "");
        EXPECT_EQ(scratch.read(name), source);
      }
      ASSERT_GE(calls[set]["copy_file_range"], parts) << "no trace read";
      EXPECT_EQ(calls[set]["sync_file_range"], 0);
    }
    auto more = [&](const std::string& call) { return calls[1][call] - calls[0][call]; };
    EXPECT_LT(more("pwrite64"), kMore / 16);
    // The split's one copy of each part's handle, for the sync queue.
    EXPECT_LT(more("fcntl"), (std::string(c.run) == "split" ? kMore : 0) + kMore / 16);
    EXPECT_LE(more("newfstatat") + more("fstat") + more("statx"), c.status_calls * kMore + 16);
    // The threads' wake-ups (futex) aside, which the scheduler decides, and
    // the memory a sanitizer's allocator maps.
    long all = 0;
    for (const auto& [call, count] : calls[1])
      if (call != "futex" && call != "mmap" && call != "munmap" && call != "madvise") all += count - calls[0][call];
    EXPECT_LE(all, c.all_calls * kMore + 64);
  }
}

// Every part, and the joined file, is forced to disk before its name: each
// part's bytes start for the disk once written, so that the syncs find the
// writing under way, and the disk has every finished part at once, not one
// at a time.
TEST_F(EndToEnd, WhatIsForcedStartsForTheDiskPartByPart) {
  if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
  if (std::getenv("CLEAVE_UNDER_VALGRIND")) GTEST_SKIP() << "Valgrind and strace do not trace one process together";
  constexpr int kParts = 20;
  const std::string source = pattern_bytes(kParts * 100000 - 1);  // the last part 99,999 bytes
  scratch.write("f", source);
  const std::vector<std::string> only = {"-e", "trace=sync_file_range"};
  auto started = [](const Traced& run) {
    return std::count_if(run.calls.begin(), run.calls.end(),
                         [](const std::string& line) { return line.find(" sync_file_range(") != std::string::npos; });
  };
  const Traced split = trace_of(scratch, in_scratch({"f"}), "1\n100000\n", only);
  EXPECT_TRUE(split.output.ends_with("fini\n")) << split.errors;
  EXPECT_EQ(started(split), kParts);
  ASSERT_EQ(::rename(scratch.path("f").c_str(), scratch.path("f.kept").c_str()), 0);
  const Traced join = trace_of(scratch, in_scratch({"f.c00"}), "", only);
  EXPECT_TRUE(join.output.ends_with("fini\n")) << join.errors;
  EXPECT_EQ(started(join), kParts);
  EXPECT_TRUE(scratch.read("f") == source);
}

TEST_F(EndToEnd, FileSizeLimitFailsTheSplitAndLeavesNothing) {
  // Parts of 2,500,000 bytes outgrow the limit, but for the last one of
  // 100,000: the split is refused before a part is made, in the words the
  // first part's write would have given, and leaves nothing behind.
  std::string source = pattern_bytes(5100000);
  scratch.write("f", source);
  Launch launch = in_scratch({"f"});
  launch.file_size_limit = 2000000;
  CleaveProcess cleave(launch);
  cleave.type("1\n2500000\n");
  expect_error(cleave, "can't write f.c00: File too large");
  EXPECT_EQ(scratch.entries(), (Names{"f"}));
  EXPECT_EQ(scratch.read("f"), source);
}

TEST_F(EndToEnd, FileSizeLimitBelowEveryPartKeepsTheOldSetWhole) {
  // A limit of open file size smaller than the first part is known before
  // anything is written: the split cannot succeed, so the older set of that
  // name (here a joinable one of 3 parts) must stay as it was.
  std::string source = pattern_bytes(5100000);
  scratch.write("f", source);
  scratch.write("f.c00", "old0");
  scratch.write("f.c0001", "old1");
  scratch.write("f.c0002", "o");
  Launch launch = in_scratch({"f"});
  launch.file_size_limit = 2000000;
  CleaveProcess cleave(launch);
  cleave.type("1\n2500000\n");
  expect_error(cleave, "can't write f.c00: File too large");
  ASSERT_EQ(scratch.entries(), (Names{"f", "f.c00", "f.c0001", "f.c0002"}));
  EXPECT_EQ(scratch.read("f.c00"), "old0");
}

TEST_F(EndToEnd, FileSizeLimitThatTakesTheLargestPartLetsTheSplitThrough) {
  // The largest part is min(part size, source size), and a file of exactly
  // the limit can be written: neither of these splits may be refused.
  struct Case {
    std::size_t size;
    long long limit;
    Names parts;
  } cases[] = {
      {5100000, 2500000, {"f.c00", "f.c0001", "f.c0002"}},  // the limit is the part size
      {1000000, 1000000, {"f.c00"}},                        // the limit is the source's size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Scratch folder;
    std::string source = pattern_bytes(c.size);
    folder.write("f", source);
    Launch launch = in_folder(folder.dir(), {"f"});
    launch.file_size_limit = c.limit;
    CleaveProcess cleave(launch);
    cleave.type("1\n2500000\n");
    expect_fini(cleave);
    Names expected{"f"};
    expected.insert(expected.end(), c.parts.begin(), c.parts.end());
    EXPECT_EQ(folder.entries(), expected);
    EXPECT_EQ(folder.read("f.c00"), source.substr(0, 2500000));
  }
}

TEST_F(EndToEnd, ABaseNameHardLinkedToTheFirstPartIsNoOtherRun) {
  // f and f.c00 are one file (ln f.c00 f): the join's own locks on the
  // first part and on the file it replaces meet on it. No other run holds
  // the set; the join replaces the name f and leaves the first part as it is.
  scratch.write("f.c00", "0123");
  scratch.write("f.c0001", "45");
  ASSERT_EQ(::link(scratch.path("f.c00").c_str(), scratch.path("f").c_str()), 0);
  CleaveProcess cleave(in_scratch({"f.c00"}));
  expect_fini(cleave);
  EXPECT_EQ(cleave.errors(), "");
  EXPECT_EQ(scratch.read("f"), "012345");
  EXPECT_EQ(scratch.read("f.c00"), "0123");
}

TEST_F(EndToEnd, FileSizeLimitFailsTheJoinAndKeepsTheOldFile) {
  scratch.write("f.c00", pattern_bytes(1500000));
  scratch.write("f.c0001", pattern_bytes(1000000));
  scratch.write("f", "the old f");
  Launch launch = in_scratch({"f.c00"});
  launch.file_size_limit = 2000000;
  CleaveProcess cleave(launch);
  expect_error(cleave, "can't write f: File too large");
  EXPECT_EQ(scratch.entries(), (Names{"f", "f.c00", "f.c0001"}));
  EXPECT_EQ(scratch.read("f"), "the old f");
}

TEST_F(EndToEnd, FileSizeLimitRefusesTheJoinBeforeAPartIsRead) {
  // 2,500,000 bytes in all under a limit of 2,000,000: the join is refused
  // from the sizes alone, before it copies the first part, so it never
  // reaches the folder in the middle that a copy would stop at.
  scratch.write("f.c00", pattern_bytes(1000000));
  ASSERT_EQ(::mkdir(scratch.path("f.c0001").c_str(), 0755), 0);
  scratch.write("f.c0002", pattern_bytes(500000));
  Launch launch = in_scratch({"f.c00"});
  launch.file_size_limit = 2000000;
  CleaveProcess cleave(launch);
  expect_error(cleave, "can't write f: File too large");
  EXPECT_EQ(scratch.entries(), (Names{"f.c00", "f.c0001", "f.c0002"}));
}

// The address space a process has mapped now, from /proc: its VmSize.
std::uint64_t mapped_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Memory runs out in the dialogue (an answer of 256 MB under a 64 MB limit),
// and in the middle of a split: a FIFO sends two parts and more through
// the kernel, then the test holds the program to the address space it has
// and ends the FIFO, where reading the end takes a buffer of 128 KiB. Each
// time the error is one line, the exit status 1, and no part is left.
TEST_F(EndToEnd, RunningOutOfMemorySaysSoAndExitsWithOne) {
#ifdef CLEAVE_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  if (std::getenv("CLEAVE_UNDER_VALGRIND")) GTEST_SKIP() << "Valgrind needs more address space than the limit allows";
  for (bool in_the_split : {false, true}) {
    SCOPED_TRACE(in_the_split ? "in the middle of a split" : "in the dialogue");
    Scratch folder;
    int writer = -1;
    std::unique_ptr<CleaveProcess> cleave;
    if (!in_the_split) {
      folder.write("f", "0123456789");
      Launch launch = in_folder(folder.dir(), {"f"});
      launch.memory_limit = 64 << 20;
      cleave = std::make_unique<CleaveProcess>(launch);
      const std::string megabyte(1 << 20, '7');
      for (int i = 0; i < 256 && cleave->type(megabyte); ++i) {
      }
    } else {
      ASSERT_EQ(::mkfifo(folder.path("f").c_str(), 0644), 0);
      cleave = std::make_unique<CleaveProcess>(in_folder(folder.dir(), {"f"}));
      cleave->type("2\n");
      writer = ::open(folder.path("f").c_str(), O_WRONLY);
      ASSERT_GE(writer, 0);
      const std::string bytes = pattern_bytes(2 * 1440000 + 5000, 6);
      ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ASSERT_TRUE(wait_for_name(folder, "f.c0002"));
      int left = 1;
      ASSERT_TRUE(eventually([&] { return ::ioctl(writer, FIONREAD, &left) == 0 && left == 0; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // back in its wait for more
      const rlimit limit{mapped_bytes(cleave->pid()), RLIM_INFINITY};
      ASSERT_GT(limit.rlim_cur, 0u);
      ASSERT_EQ(::prlimit(cleave->pid(), RLIMIT_AS, &limit, nullptr), 0);
      ::close(writer);
    }
    int status = cleave->wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << cleave->output();
    // An error like any other: on standard error, and only there.
    EXPECT_EQ(cleave->errors(), "can't perform malloc, exiting\n");
    EXPECT_EQ(cleave->output().find("malloc"), std::string::npos) << cleave->output().substr(0, 200);
    EXPECT_EQ(folder.entries(), (Names{"f"}));
  }
}

}  // namespace
