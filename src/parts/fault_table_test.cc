// Every named file operation of a split and of a join, failed in turn at
// each of its calls, in-process: whatever fails where, what is left is
// either the finished work or the state before it, never a set that joins
// wrong, a leftover temporary file or a damaged old file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "parts/joiner.h"
#include "parts/splitter.h"
#include "platform/fault_plan.h"
#include "platform/signals.h"
#include "scratch.h"

namespace parts {
namespace {

using platform::Operation;
using Names = std::vector<std::string>;

constexpr Operation kOperations[] = {Operation::open,   Operation::create, Operation::create_unnamed,
                                     Operation::link,   Operation::rename, Operation::remove,
                                     Operation::status, Operation::list,   Operation::lock,
                                     Operation::write,  Operation::sync,   Operation::access_list};

const char* name_of(Operation op) {
  static const char* const kNames[] = {"open",   "create", "create_unnamed", "link",  "rename", "remove",
                                       "status", "list",   "lock",           "write", "sync",   "access_list"};
  return kNames[static_cast<int>(op)];
}

// Counts the calls of each operation, and fails call number fail_at of
// failing (counted from 1) with reason; 0 fails none. Without unnamed files
// every creation of one fails, as on FAT or NFS, and is not counted.
class Plan {
 public:
  Plan(Operation failing, int fail_at, int reason, bool unnamed_files = true)
      : failing_(failing), fail_at_(fail_at), reason_(reason) {
    platform::set_fault_plan([this, unnamed_files](Operation op) {
      if (!unnamed_files && op == Operation::create_unnamed) return EOPNOTSUPP;
      int seen = ++calls_[static_cast<int>(op)];
      return op == failing_ && seen == fail_at_ ? reason_ : 0;
    });
  }
  ~Plan() { platform::set_fault_plan({}); }
  int calls(Operation op) const { return calls_[static_cast<int>(op)]; }

 private:
  Operation failing_;
  int fail_at_;
  int reason_;
  std::atomic<int> calls_[12] = {};
};

// The reason each operation fails with: the one a real fault gives, and for
// an unnamed file the one of a file system that has none.
int reason_for(Operation op) { return op == Operation::create_unnamed ? EOPNOTSUPP : EIO; }

bool has_leftover(const Names& entries) {
  for (const auto& entry : entries)
    if (entry.find(".cleave-") != std::string::npos) return true;
  return false;
}

class FaultTable : public ::testing::Test {};

const std::string kSource = "0123456789";

// A source beside an older set of its name, cut at 5 bytes.
void prepare_split(const Scratch& scratch) {
  scratch.write("f", kSource);
  scratch.write("f.c00", "old-0");
  scratch.write("f.c0001", "old-1");
  scratch.write("f.c0002", "");
}

// A set of three parts beside an older file of its base name.
void prepare_join(const Scratch& scratch) {
  scratch.write("f.c00", "0123");
  scratch.write("f.c0001", "4567");
  scratch.write("f.c0002", "89");
  scratch.write("f", "the old f");
}

// What a split may leave: its whole new set, or, when it failed before it
// wrote anything, the old set whole, or, once it had begun, nothing that
// joins (no first part) and none of its own parts.
void expect_split_left_well(const Scratch& scratch, const Outcome& outcome) {
  const Names entries = scratch.entries();
  EXPECT_FALSE(has_leftover(entries));
  EXPECT_EQ(scratch.read("f"), kSource);
  if (outcome.ok()) {
    EXPECT_EQ(entries, (Names{"f", "f.c00", "f.c0001", "f.c0002"}));
    EXPECT_EQ(scratch.read("f.c00") + scratch.read("f.c0001") + scratch.read("f.c0002"), kSource);
    return;
  }
  if (scratch.exists("f.c00")) {
    EXPECT_EQ(entries, (Names{"f", "f.c00", "f.c0001", "f.c0002"})) << outcome.error;
    EXPECT_EQ(scratch.read("f.c00") + scratch.read("f.c0001"), "old-0old-1") << outcome.error;
  } else {
    // The old first part went before the first byte; the old parts the
    // run reached went with its own, those past them stay.
    for (const auto& entry : entries) EXPECT_TRUE(entry == "f" || entry.starts_with("f.c000")) << entry;
    for (const char* part : {"f.c0001", "f.c0002"})
      if (scratch.exists(part)) {
        EXPECT_EQ(scratch.read(part), part[6] == '1' ? "old-1" : "") << outcome.error;
      }
  }
}

// What a join may leave: the joined file, or the old one as it was; the
// parts always; never a temporary file.
void expect_join_left_well(const Scratch& scratch, const Outcome& outcome) {
  const Names entries = scratch.entries();
  EXPECT_FALSE(has_leftover(entries));
  EXPECT_EQ(entries, (Names{"f", "f.c00", "f.c0001", "f.c0002"}));
  EXPECT_EQ(scratch.read("f"), outcome.ok() ? kSource : "the old f") << outcome.error;
  EXPECT_EQ(scratch.read("f.c00") + scratch.read("f.c0001") + scratch.read("f.c0002"), kSource);
}

// On a file system with unnamed files and on one without, where the
// pending first part has a name of its own.
TEST_F(FaultTable, EachFailureOfASplitLeavesTheNewSetOrNoneThatJoins) {
  int failures = 0;
  for (bool unnamed_files : {true, false}) {
    for (Operation op : kOperations) {
      int calls = 0;
      {
        Scratch clean;
        prepare_split(clean);
        Plan plan(op, 0, 0, unnamed_files);
        ASSERT_TRUE(split_file(clean.path("f"), 4).ok());
        calls = plan.calls(op);
      }
      for (int at = 1; at <= calls; ++at) {
        SCOPED_TRACE(std::string(unnamed_files ? "" : "without unnamed files, ") + name_of(op) + " call " +
                     std::to_string(at) + " of " + std::to_string(calls));
        Scratch scratch;
        prepare_split(scratch);
        Outcome outcome;
        {
          Plan plan(op, at, reason_for(op), unnamed_files);
          outcome = split_file(scratch.path("f"), 4);
        }
        failures += !outcome.ok();
        expect_split_left_well(scratch, outcome);
        // The new first part is made before the old one goes: when it
        // cannot be made, the run was bound to fail and the old set stays.
        if (outcome.error == "can't create " + scratch.path("f.c00") + ": Input/output error" &&
            op == Operation::create) {
          EXPECT_TRUE(scratch.exists("f.c00")) << "the old set was destroyed by a run bound to fail";
        }
      }
    }
  }
  EXPECT_GT(failures, 10);
}

TEST_F(FaultTable, EachFailureOfAJoinLeavesTheJoinedFileOrTheOldOne) {
  int failures = 0;
  for (Operation op : kOperations) {
    int calls = 0;
    {
      Scratch clean;
      prepare_join(clean);
      Plan plan(op, 0, 0);
      ASSERT_TRUE(join_parts(clean.path("f.c00")).ok());
      calls = plan.calls(op);
    }
    for (int at = 1; at <= calls; ++at) {
      SCOPED_TRACE(std::string(name_of(op)) + " call " + std::to_string(at) + " of " + std::to_string(calls));
      Scratch scratch;
      prepare_join(scratch);
      Outcome outcome;
      {
        Plan plan(op, at, reason_for(op));
        outcome = join_parts(scratch.path("f.c00"));
      }
      failures += !outcome.ok();
      expect_join_left_well(scratch, outcome);
    }
  }
  EXPECT_GT(failures, 10);
}

// An access list that cannot be read is not taken for none: parts or a
// joined file without it could be open to a user it shuts out.
TEST(UnreadableAccessList, StopsTheSplitAndTheJoinBeforeWriting) {
  Scratch scratch;
  prepare_split(scratch);
  const Names before = scratch.entries();
  {
    Plan plan(Operation::access_list, 1, EIO);
    EXPECT_EQ(split_file(scratch.path("f"), 4).error, "can't read " + scratch.path("f") + ": Input/output error");
  }
  EXPECT_EQ(scratch.entries(), before);
  Scratch joined;
  prepare_join(joined);
  {
    Plan plan(Operation::access_list, 2, EIO);
    EXPECT_EQ(join_parts(joined.path("f.c00")).error, "can't read " + joined.path("f.c0001") + ": Input/output error");
  }
  EXPECT_EQ(joined.read("f"), "the old f");
  EXPECT_FALSE(has_leftover(joined.entries()));
}

// A folder without unnamed files (FAT, NFS): the work goes through a named
// temporary file, which is there while the work runs and gone after it.
class SeesTemporaryName : public Progress {
 public:
  explicit SeesTemporaryName(const Scratch& scratch) : scratch_(scratch) {}
  void advance(std::uint64_t, PartIndex) override { seen_ = seen_ || has_leftover(scratch_.entries()); }
  bool seen() const { return seen_; }

 private:
  const Scratch& scratch_;
  bool seen_ = false;
};

TEST(WithoutUnnamedFiles, SplitAndJoinGoThroughANamedTemporaryFile) {
  Scratch scratch;
  prepare_split(scratch);
  Plan plan(Operation::create_unnamed, 1, EOPNOTSUPP);
  SeesTemporaryName split_progress(scratch);
  ASSERT_TRUE(split_file(scratch.path("f"), 4, split_progress).ok());
  EXPECT_TRUE(split_progress.seen());
  EXPECT_EQ(scratch.entries(), (Names{"f", "f.c00", "f.c0001", "f.c0002"}));
  Plan again(Operation::create_unnamed, 1, EOPNOTSUPP);
  SeesTemporaryName join_progress(scratch);
  ASSERT_TRUE(join_parts(scratch.path("f.c00"), join_progress).ok());
  EXPECT_TRUE(join_progress.seen());
  EXPECT_EQ(scratch.entries(), (Names{"f", "f.c00", "f.c0001", "f.c0002"}));
  EXPECT_EQ(scratch.read("f"), kSource);
}

// The widest permission bits a named temporary file showed while the work ran.
class SeesTemporaryMode : public Progress {
 public:
  explicit SeesTemporaryMode(const Scratch& scratch) : scratch_(scratch) {}
  void advance(std::uint64_t, PartIndex) override {
    for (const auto& entry : scratch_.entries()) {
      struct stat info {};
      if (entry.find(".cleave-") != std::string::npos && ::stat(scratch_.path(entry).c_str(), &info) == 0) {
        seen_ = true;
        widest_ |= info.st_mode & 0777;
      }
    }
  }
  bool seen() const { return seen_; }
  mode_t widest() const { return widest_; }

 private:
  const Scratch& scratch_;
  bool seen_ = false;
  mode_t widest_ = 0;
};

// Another user who opened the join's temporary file while it was readable
// would keep reading through her handle as the more private parts come in.
TEST(WithoutUnnamedFiles, TheJoinsTemporaryFileIsItsOwnersAloneWhileItIsWritten) {
  Scratch scratch;
  prepare_join(scratch);
  ASSERT_EQ(::unlink(scratch.path("f").c_str()), 0);
  ASSERT_EQ(::chmod(scratch.path("f.c00").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(scratch.path("f.c0001").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(scratch.path("f.c0002").c_str(), 0644), 0);
  const mode_t mask = ::umask(022);
  SeesTemporaryMode progress(scratch);
  Outcome outcome;
  {
    Plan plan(Operation::create_unnamed, 0, 0, false);
    outcome = join_parts(scratch.path("f.c00"), progress);
  }
  ::umask(mask);
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  EXPECT_TRUE(progress.seen());
  EXPECT_EQ(progress.widest() & 077, 0u) << std::oct << progress.widest();
  struct stat joined {};
  ASSERT_EQ(::stat(scratch.path("f").c_str(), &joined), 0);
  EXPECT_EQ(joined.st_mode & 0777, 0600u);
}

// A split that cannot make its new first part (no unnamed files, and the
// named one refused: a full disk) was bound to fail: the old set stays.
TEST(WithoutUnnamedFiles, ASplitThatCannotMakeItsFirstPartLeavesTheOldSetWhole) {
  Scratch scratch;
  prepare_split(scratch);
  Outcome outcome;
  {
    Plan plan(Operation::create, 1, ENOSPC, false);
    outcome = split_file(scratch.path("f"), 4);
  }
  EXPECT_EQ(outcome.error, "can't create " + scratch.path("f.c00") + ": No space left on device");
  EXPECT_EQ(scratch.entries(), (Names{"f", "f.c00", "f.c0001", "f.c0002"}));
  EXPECT_EQ(scratch.read("f.c00") + scratch.read("f.c0001"), "old-0old-1");
}

// Parts whose bytes cannot be forced to disk (a write-back error that the
// sync reports) would make a set that a crash leaves short: none is named.
TEST(SplitWriteBack, APartThatCannotBeForcedToDiskNamesNoSet) {
  Scratch scratch;
  scratch.write("f", kSource);
  Outcome outcome;
  {
    Plan plan(Operation::sync, 1, EIO);
    outcome = split_file(scratch.path("f"), 4);
  }
  EXPECT_EQ(outcome.error, "can't write " + scratch.path("f.c00") + ": Input/output error");
  EXPECT_EQ(scratch.entries(), (Names{"f"}));
}

// An interruption that comes once the work is complete, before the commit.
class InterruptedAtTheEnd : public Progress {
 public:
  void finish() override { ::raise(SIGTERM); }
};

TEST(InterruptedAfterTheWork, TheSplitAndTheJoinAreStillUndone) {
  Scratch scratch;
  prepare_split(scratch);
  InterruptedAtTheEnd progress;
  Outcome split = split_file(scratch.path("f"), 4, progress);
  EXPECT_EQ(split.interrupted_by, SIGTERM);
  EXPECT_FALSE(scratch.exists("f.c00"));
  EXPECT_FALSE(has_leftover(scratch.entries()));
  prepare_join(scratch);
  Outcome join = join_parts(scratch.path("f.c00"), progress);
  EXPECT_EQ(join.interrupted_by, SIGTERM);
  EXPECT_EQ(scratch.read("f"), "the old f");
  EXPECT_FALSE(has_leftover(scratch.entries()));
  // The flag stays raised once the runs are over, as the process would end
  // of it; a new interruption scope lowers it, so that the tests that run
  // after this one in the same process are not taken as interrupted.
  platform::catch_interruptions();
  platform::release_interruptions();
  EXPECT_EQ(platform::interrupted(), 0);
}

}  // namespace
}  // namespace parts
