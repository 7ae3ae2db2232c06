// Every named file operation of a split and of a join, failed in turn at
// each of its calls, in-process: whatever fails where, what is left is
// either the finished work or the state before it, never a set that joins
// wrong, a leftover temporary file or a damaged old file. Built into the
// Linux unit tests against the POSIX primitives and into the Windows
// platform tests (run under Wine) against the Windows ones; where a row
// cannot hold on one of them, the table says why.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "parts/joiner.h"
#include "parts/splitter.h"
#include "platform/error.h"
#include "platform/fault_plan.h"
#include "platform/signals.h"
#include "scratch.h"

namespace parts {
namespace {

using platform::kOperations;
using platform::Operation;
using Names = std::vector<std::string>;

// The reasons the rows fail calls with: the ones a real fault gives.
#ifdef _WIN32
constexpr int kIoError = ERROR_IO_DEVICE;
constexpr int kDiskFull = ERROR_DISK_FULL;
constexpr int kDenied = ERROR_ACCESS_DENIED;
constexpr int kInUse = ERROR_SHARING_VIOLATION;  // another program holds it without sharing
constexpr int kNoUnnamedFiles = ERROR_NOT_SUPPORTED;
constexpr int kTooManyOpenFiles = ERROR_TOO_MANY_OPEN_FILES;
#else
constexpr int kIoError = EIO;
constexpr int kDiskFull = ENOSPC;
constexpr int kNoUnnamedFiles = EOPNOTSUPP;
#endif

// One row per operation, in the order of Operation, with the reason its
// calls fail with here: on POSIX an I/O error for every one, on Windows
// what each call meets.
struct Row {
  Operation op;
  const char* name;
  int reason;
};
#ifdef _WIN32
constexpr Row kRows[] = {{Operation::open, "open", kInUse},
                         {Operation::create, "create", kDenied},
                         {Operation::create_unnamed, "create_unnamed", kNoUnnamedFiles},
                         {Operation::link, "link", kDenied},
                         {Operation::rename, "rename", kDenied},
                         {Operation::remove, "remove", kInUse},
                         {Operation::status, "status", kDenied},
                         {Operation::list, "list", kDenied},
                         {Operation::lock, "lock", kDenied},
                         {Operation::write, "write", kDiskFull},
                         {Operation::sync, "sync", kIoError},
                         {Operation::access_list, "access_list", kDenied},
                         {Operation::read, "read", kIoError},
                         {Operation::info, "info", kIoError},
                         {Operation::close, "close", kIoError},
                         {Operation::set_length, "set_length", kDiskFull},
                         {Operation::permissions, "permissions", kDenied},
                         {Operation::duplicate, "duplicate", kTooManyOpenFiles},
                         {Operation::scratch, "scratch", kDiskFull},
                         {Operation::writeback, "writeback", kIoError}};
#else
constexpr Row kRows[] = {{Operation::open, "open", kIoError},
                         {Operation::create, "create", kIoError},
                         {Operation::create_unnamed, "create_unnamed", kNoUnnamedFiles},
                         {Operation::link, "link", kIoError},
                         {Operation::rename, "rename", kIoError},
                         {Operation::remove, "remove", kIoError},
                         {Operation::status, "status", kIoError},
                         {Operation::list, "list", kIoError},
                         {Operation::lock, "lock", kIoError},
                         {Operation::write, "write", kIoError},
                         {Operation::sync, "sync", kIoError},
                         {Operation::access_list, "access_list", kIoError},
                         {Operation::read, "read", kIoError},
                         {Operation::info, "info", kIoError},
                         {Operation::close, "close", kIoError},
                         {Operation::set_length, "set_length", kIoError},
                         {Operation::permissions, "permissions", kIoError},
                         {Operation::duplicate, "duplicate", kIoError},
                         {Operation::scratch, "scratch", kIoError},
                         {Operation::writeback, "writeback", kIoError}};
#endif

// Every operation has its row, at its own place.
constexpr bool rows_in_order() {
  for (int at = 0; at < kOperations; ++at)
    if (static_cast<int>(kRows[at].op) != at) return false;
  return true;
}
static_assert(std::size(kRows) == kOperations && rows_in_order(), "one row for each Operation, in its order");

// The operations whose failure must be able to fail a run, split or join:
// each run opens what it reads, creates what it writes and writes it, and
// none of these has a way around a refusal.
constexpr Operation kMustFailARun[] = {Operation::open, Operation::create, Operation::write};

// The folders the rows run in: with unnamed files and without them (FAT,
// NFS), where the pending file has a temporary name of its own.
#ifdef _WIN32
constexpr bool kUnnamedPasses[] = {false};  // Windows has no unnamed files
#else
constexpr bool kUnnamedPasses[] = {true, false};
#endif

#ifdef _WIN32
// What Windows' layer does otherwise, and so the rows it has none for.
constexpr const char* kNoPermissionBits = "Windows files have no permission bits or owners to set: nothing sets them";
constexpr const char* kNoWriteback = "Windows writes files back on its own schedule: nothing starts a writeback";
#endif

// Why a run makes no call of op for the plan to fail, nullptr where it
// makes some: the rows that cannot run here. A row that should run and
// finds no call fails, as the layer then does not ask the plan.
const char* no_calls_because(Operation op, bool split, bool unnamed_files, bool holds_names) {
  if (!unnamed_files && (op == Operation::create_unnamed || op == Operation::link))
    return "without unnamed files, every creation of one is refused and nothing is linked";
  if (unnamed_files && split && !holds_names && op == Operation::rename)
    return "the unnamed first part is linked to its name, which the old first part left free before any work";
  if (!split && op == Operation::remove)
    return "the joined file replaces the old one in one rename: nothing is removed";
#ifdef _WIN32
  if (op == Operation::permissions) return kNoPermissionBits;
  if (op == Operation::writeback) return kNoWriteback;
#endif
  if (op == Operation::writeback)
    return "parts of a few bytes are left to the system's writeback: no hint is given for them";
  if (split && op == Operation::set_length)
    return "the notes of three parts stay in memory, below one batch: the record file is never lengthened";
  if (!split && op == Operation::duplicate)
    return "a join holds no spare handle, which a split keeps for its second part";
  if (!split && op == Operation::scratch) return "a join makes no parts, and so keeps no notes of the parts it made";
  if (!split && op == Operation::set_length)
    return "the joined file is lengthened only over a hole at the set's end, and these parts have none";
  return nullptr;
}

// The name of a path that Scratch gives, as the platform takes it.
Name name_of(const std::string& path) { return std::filesystem::path(path).native(); }

// Counts the calls of each operation, and fails call number fail_at of
// failing (counted from 1) with reason; 0 fails none. Without unnamed files
// every creation of one fails, as on FAT or NFS, and is not counted.
class Plan {
 public:
  Plan(Operation failing, int fail_at, int reason, bool unnamed_files = true)
      : failing_(failing), fail_at_(fail_at), reason_(reason) {
    platform::set_fault_plan([this, unnamed_files](Operation op) {
      if (!unnamed_files && op == Operation::create_unnamed) return kNoUnnamedFiles;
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
  std::atomic<int> calls_[kOperations] = {};
};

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

// The same in a folder like /tmp, where everyone may make files.
void prepare_split_in_a_sticky_folder(const Scratch& scratch) {
  prepare_split(scratch);
  std::filesystem::permissions(scratch.dir(), static_cast<std::filesystem::perms>(01777));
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

// Runs the table for one operation kind (what: "split" or "join"): for each
// folder pass and each row, a run on a fresh prepare()d folder that fails
// nothing counts the row's calls; then a run fails each of them in turn,
// and check_left() judges what it left. A row the run makes no call for
// must be one that no_calls_because() names. At the end, each operation
// of kMustFailARun that had calls failed at least one run.
void run_table(const char* what, bool split, void (*prepare)(const Scratch&),
               const std::function<Outcome(const Scratch&)>& run,
               const std::function<void(const Scratch&, const Outcome&, const Row&)>& check_left,
               bool holds_names = false) {
  int rows = 0;
  std::map<Operation, int> calls_seen, failed_runs;
  for (bool unnamed_files : kUnnamedPasses) {
    for (const Row& row : kRows) {
      const Operation op = row.op;
      const std::string pass = unnamed_files ? "" : "without unnamed files, ";
      int calls = 0;
      {
        Scratch clean;
        prepare(clean);
        Plan plan(op, 0, 0, unnamed_files);
        const Outcome outcome = run(clean);
        EXPECT_TRUE(outcome.ok()) << pass << row.name << ": the run that fails nothing: " << outcome.error;
        calls = plan.calls(op);
      }
      if (const char* why = no_calls_because(op, split, unnamed_files, holds_names)) {
        EXPECT_EQ(calls, 0) << pass << row.name << ": " << why;
        std::printf("%s, %s%s: no row, as %s\n", what, pass.c_str(), row.name, why);
        continue;
      }
      EXPECT_GT(calls, 0) << pass << row.name << ": the " << what << " never asked the plan";
      calls_seen[op] += calls;
      for (int at = 1; at <= calls; ++at) {
        SCOPED_TRACE(pass + row.name + " call " + std::to_string(at) + " of " + std::to_string(calls));
        Scratch scratch;
        prepare(scratch);
        Outcome outcome;
        {
          Plan plan(op, at, row.reason, unnamed_files);
          outcome = run(scratch);
        }
        ++rows;
        failed_runs[op] += !outcome.ok();
        check_left(scratch, outcome, row);
      }
    }
  }
  int failures = 0;
  for (const Row& row : kRows) {
    std::printf("%s, %s: %d calls failed in turn, %d of them failed the run\n", what, row.name, calls_seen[row.op],
                failed_runs[row.op]);
    failures += failed_runs[row.op];
  }
  std::printf("%s: %d rows, %d of them failed runs\n", what, rows, failures);
  for (Operation op : kMustFailARun)
    if (calls_seen[op] > 0) {
      EXPECT_GT(failed_runs[op], 0) << kRows[static_cast<int>(op)].name << ": no failed call failed the " << what;
    }
}

// What a run says of a name that another program holds. The Windows rows
// fail an open as in use, and of the opens only the removal probe's
// failure gives this refusal.
constexpr const char* kInUseBySomeone = " is in use by another program";

// Windows: the removal probe asks the plan, so a row fails it and the run
// refuses (the rows' checks above hold for what that left).
void expect_probe_refused(bool refused) {
#ifdef _WIN32
  EXPECT_TRUE(refused) << "no row failed the probe of whether a name can be removed";
#else
  (void)refused;  // POSIX makes no call to probe
#endif
}

// On a file system with unnamed files and on one without, where the
// pending first part has a name of its own; in a folder of the user's own
// and in a sticky one that others may write to, where a re-split holds
// its part names before the old first part goes.
TEST_F(FaultTable, EachFailureOfASplitLeavesTheNewSetOrNoneThatJoins) {
  for (bool sticky : {false, true}) {
#ifdef _WIN32
    if (sticky) continue;  // no sticky folders: nothing is held
#endif
    SCOPED_TRACE(sticky ? "in a sticky folder" : "in a folder of one's own");
    bool probe_refused = false;
    run_table(
        sticky ? "split in a sticky folder" : "split", true, sticky ? prepare_split_in_a_sticky_folder : prepare_split,
        [](const Scratch& scratch) { return split_file(name_of(scratch.path("f")), 4); },
        [&](const Scratch& scratch, const Outcome& outcome, const Row& row) {
          expect_split_left_well(scratch, outcome);
          probe_refused =
              probe_refused || outcome.error == scratch.path("f.c00") + kInUseBySomeone + ", nothing split";
          // The new first part is made before the old one goes: when it
          // cannot be made, the run was bound to fail and the old set stays.
          if (outcome.error == "can't create " + scratch.path("f.c00") + ": " + platform::describe_error(row.reason) &&
              row.op == Operation::create) {
            EXPECT_TRUE(scratch.exists("f.c00")) << "the old set was destroyed by a run bound to fail";
          }
        },
        sticky);
    expect_probe_refused(probe_refused);
  }
}

TEST_F(FaultTable, EachFailureOfAJoinLeavesTheJoinedFileOrTheOldOne) {
  bool probe_refused = false;
  run_table(
      "join", false, prepare_join, [](const Scratch& scratch) { return join_parts(name_of(scratch.path("f.c00"))); },
      [&](const Scratch& scratch, const Outcome& outcome, const Row&) {
        expect_join_left_well(scratch, outcome);
        probe_refused = probe_refused || outcome.error == scratch.path("f") + kInUseBySomeone + ", nothing joined";
      });
  expect_probe_refused(probe_refused);
}

// An older set of more parts than the new one: its parts past the new end
// go before the new set is named. One that cannot be removed fails the
// split, as a join would take it in or refuse the set; whatever fails,
// what is left is the new set alone, or nothing that joins.
TEST(OldPartsPastTheNewEnd, ARemovalThatFailsFailsTheSplit) {
  const Names old_set = {"f", "f.c00", "f.c0001", "f.c0002", "f.c0003", "f.c0004"};
  auto prepare = [](const Scratch& scratch) {
    prepare_split(scratch);
    scratch.write("f.c0003", "old-3");
    scratch.write("f.c0004", "");
  };
  int removals = 0;
  {
    Scratch clean;
    prepare(clean);
    Plan plan(Operation::remove, 0, 0);
    ASSERT_TRUE(split_file(name_of(clean.path("f")), 4).ok());
    removals = plan.calls(Operation::remove);
  }
  ASSERT_GE(removals, 3) << "the old first part and the two past the new end";
  int failed = 0;
  for (int at = 1; at <= removals; ++at) {
    SCOPED_TRACE("remove call " + std::to_string(at) + " of " + std::to_string(removals));
    Scratch scratch;
    prepare(scratch);
    Outcome outcome;
    {
      Plan plan(Operation::remove, at, kIoError);
      outcome = split_file(name_of(scratch.path("f")), 4);
    }
    const Names entries = scratch.entries();
    EXPECT_FALSE(has_leftover(entries));
    if (outcome.ok()) {
      EXPECT_EQ(entries, (Names{"f", "f.c00", "f.c0001", "f.c0002"}));
      continue;
    }
    ++failed;
    if (scratch.exists("f.c00")) {
      EXPECT_EQ(entries, old_set) << outcome.error;
      EXPECT_EQ(scratch.read("f.c00"), "old-0") << outcome.error;
    }
  }
  EXPECT_EQ(failed, removals) << "every removal of an old part is needed for the new set";
}

// An undo removes the pending first part before the parts it made, so
// that a kill while it removes thousands of them cannot leave a whole
// first part behind: without unnamed files the first part is written under
// a temporary name, and the rename that fails closes it first (POSIX). At
// each removal the folder is looked at: a temporary name may stand only at
// the first, its own.
TEST(UndoOrder, ThePendingFirstPartGoesBeforeThePartsTheRunMade) {
  Scratch scratch;
  scratch.write("f", pattern_bytes(5 * 4096));
  std::vector<bool> temporary_name_stands;
  platform::set_fault_plan([&](Operation op) {
    if (op == Operation::create_unnamed) return kNoUnnamedFiles;
    if (op == Operation::rename) return kIoError;
    if (op == Operation::remove) temporary_name_stands.push_back(has_leftover(scratch.entries()));
    return 0;
  });
  const Outcome outcome = split_file(name_of(scratch.path("f")), 4096);
  platform::set_fault_plan({});
  EXPECT_FALSE(outcome.ok());
  EXPECT_EQ(scratch.entries(), (Names{"f"})) << outcome.error;
  ASSERT_GE(temporary_name_stands.size(), 5u) << "the five parts after the first are removed one by one";
  for (std::size_t at = 1; at < temporary_name_stands.size(); ++at)
    EXPECT_FALSE(temporary_name_stands[at]) << "the pending first part still stood at removal " << at + 1;
}

// A copy asks the plan before each block, so that a failure lands inside a
// part as well as at its start: parts of 300,000 bytes, whose offsets fall
// inside pages and so go through the buffer, block after block, and which
// a join copies through its reader thread (a part of 256 KiB or more) but
// for the last, shorter one.
TEST(FailureInsideACopy, LeavesNoPartOfTheSplitAndNoJoinedFile) {
  const std::string source = pattern_bytes(750000);
  const Names parts = {"f.c00", "f.c0001", "f.c0002"};
  std::map<Operation, int> split_asks, join_asks;
  for (Operation op : {Operation::read, Operation::write}) {
    const char* what = kRows[static_cast<int>(op)].name;
    int split_calls = 0, join_calls = 0;
    {
      Scratch clean;
      clean.write("f", source);
      Plan plan(op, 0, 0);
      ASSERT_TRUE(split_file(name_of(clean.path("f")), 300000).ok());
      split_calls = plan.calls(op);
      ASSERT_EQ(std::remove(clean.path("f").c_str()), 0);
      ASSERT_TRUE(join_parts(name_of(clean.path("f.c00"))).ok());
      join_calls = plan.calls(op) - split_calls;
      split_asks[op] = split_calls;
      join_asks[op] = join_calls;
      ASSERT_EQ(clean.read("f"), source);
    }
    // More calls than parts: the copies asked in their middle too.
    EXPECT_GT(split_calls, static_cast<int>(parts.size())) << what;
    EXPECT_GT(join_calls, static_cast<int>(parts.size())) << what;
    for (int at = 1; at <= split_calls; ++at) {
      SCOPED_TRACE(std::string("split, ") + what + " call " + std::to_string(at));
      Scratch scratch;
      scratch.write("f", source);
      Outcome outcome;
      {
        Plan plan(op, at, kIoError);
        outcome = split_file(name_of(scratch.path("f")), 300000);
      }
      EXPECT_EQ(scratch.read("f"), source);
      if (outcome.ok()) {
        EXPECT_EQ(scratch.read("f.c00") + scratch.read("f.c0001") + scratch.read("f.c0002"), source);
      } else {
        EXPECT_EQ(scratch.entries(), (Names{"f"})) << outcome.error;
      }
    }
    for (int at = 1; at <= join_calls; ++at) {
      SCOPED_TRACE(std::string("join, ") + what + " call " + std::to_string(at));
      Scratch scratch;
      scratch.write("f.c00", source.substr(0, 300000));
      scratch.write("f.c0001", source.substr(300000, 300000));
      scratch.write("f.c0002", source.substr(600000));
      Outcome outcome;
      {
        Plan plan(op, at, kIoError);
        outcome = join_parts(name_of(scratch.path("f.c00")));
      }
      EXPECT_FALSE(outcome.ok()) << "every block read and written is needed for the joined file";
      EXPECT_EQ(scratch.entries(), parts) << outcome.error;
    }
  }
  // Every block asks before its read and before its write, whichever way
  // it goes (the kernel, the buffer, the reader thread).
  EXPECT_EQ(split_asks[Operation::read], split_asks[Operation::write]);
  EXPECT_EQ(join_asks[Operation::read], join_asks[Operation::write]);
}

// An access list that cannot be read is not taken for none: parts or a
// joined file without it could be open to a user it shuts out.
TEST(UnreadableAccessList, StopsTheSplitAndTheJoinBeforeWriting) {
  const std::string unreadable = ": " + platform::describe_error(kIoError);
  Scratch scratch;
  prepare_split(scratch);
  const Names before = scratch.entries();
  {
    Plan plan(Operation::access_list, 1, kIoError);
    EXPECT_EQ(split_file(name_of(scratch.path("f")), 4).error, "can't read " + scratch.path("f") + unreadable);
  }
  EXPECT_EQ(scratch.entries(), before);
  Scratch joined;
  prepare_join(joined);
  {
    // The lists of the set's two ends are read first, before the result is
    // made: the third is the middle part's, read as it is copied.
    Plan plan(Operation::access_list, 3, kIoError);
    EXPECT_EQ(join_parts(name_of(joined.path("f.c00"))).error, "can't read " + joined.path("f.c0001") + unreadable);
  }
  EXPECT_EQ(joined.read("f"), "the old f");
  EXPECT_FALSE(has_leftover(joined.entries()));
}

// How the joined file is stored (Windows: encrypted where an end of the
// set is) can only be given at its creation: the lists of the set's first
// and last parts are read before anything of the result is made.
TEST(JoinStorage, IsLearnedFromTheSetsEndsBeforeTheResultIsMade) {
  for (const auto& [at, part] : {std::pair{1, "f.c00"}, std::pair{2, "f.c0002"}}) {
    Scratch scratch;
    prepare_join(scratch);
    Plan plan(Operation::access_list, at, kIoError);
    EXPECT_EQ(join_parts(name_of(scratch.path("f.c00"))).error,
              "can't read " + scratch.path(part) + ": " + platform::describe_error(kIoError));
    // One creation only: the check that the folder takes new files.
    EXPECT_EQ(plan.calls(Operation::create), 1) << part;
    EXPECT_EQ(plan.calls(Operation::create_unnamed), 0) << part;
    EXPECT_EQ(plan.calls(Operation::write), 0) << part;
    EXPECT_EQ(scratch.read("f"), "the old f");
  }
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
  Plan plan(Operation::create_unnamed, 1, kNoUnnamedFiles);
  SeesTemporaryName split_progress(scratch);
  ASSERT_TRUE(split_file(name_of(scratch.path("f")), 4, split_progress).ok());
  EXPECT_TRUE(split_progress.seen());
  EXPECT_EQ(scratch.entries(), (Names{"f", "f.c00", "f.c0001", "f.c0002"}));
  Plan again(Operation::create_unnamed, 1, kNoUnnamedFiles);
  SeesTemporaryName join_progress(scratch);
  ASSERT_TRUE(join_parts(name_of(scratch.path("f.c00")), join_progress).ok());
  EXPECT_TRUE(join_progress.seen());
  EXPECT_EQ(scratch.entries(), (Names{"f", "f.c00", "f.c0001", "f.c0002"}));
  EXPECT_EQ(scratch.read("f"), kSource);
}

#ifndef _WIN32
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

#endif

// Another user who opened the join's temporary file while it was readable
// would keep reading through her handle as the more private parts come in.
TEST(WithoutUnnamedFiles, TheJoinsTemporaryFileIsItsOwnersAloneWhileItIsWritten) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no permission bits: the temporary file takes its folder's inherited "
                  "access list, as every new file there";
#else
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
    outcome = join_parts(name_of(scratch.path("f.c00")), progress);
  }
  ::umask(mask);
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  EXPECT_TRUE(progress.seen());
  EXPECT_EQ(progress.widest() & 077, 0u) << std::oct << progress.widest();
  struct stat joined {};
  ASSERT_EQ(::stat(scratch.path("f").c_str(), &joined), 0);
  EXPECT_EQ(joined.st_mode & 0777, 0600u);
#endif
}

// A split that cannot make its new first part (no unnamed files, and the
// named one refused: a full disk) was bound to fail: the old set stays.
TEST(WithoutUnnamedFiles, ASplitThatCannotMakeItsFirstPartLeavesTheOldSetWhole) {
  Scratch scratch;
  prepare_split(scratch);
  Outcome outcome;
  {
    Plan plan(Operation::create, 1, kDiskFull, false);
    outcome = split_file(name_of(scratch.path("f")), 4);
  }
  EXPECT_EQ(outcome.error, "can't create " + scratch.path("f.c00") + ": " + platform::describe_error(kDiskFull));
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
    Plan plan(Operation::sync, 1, kIoError);
    outcome = split_file(name_of(scratch.path("f")), 4);
  }
  // Which part's sync comes first depends on the workers' pace.
  const std::string reason = ": " + platform::describe_error(kIoError);
  EXPECT_TRUE(outcome.error == "can't write " + scratch.path("f.c00") + reason ||
              outcome.error == "can't write " + scratch.path("f.c0001") + reason ||
              outcome.error == "can't write " + scratch.path("f.c0002") + reason)
      << outcome.error;
  EXPECT_EQ(scratch.entries(), (Names{"f"}));
}

// A permission or access list that cannot be set is told as that, not as
// a write that never failed: the first part's list in a split (after the
// source's is read), the result's in a join (after the three parts').
TEST(PermissionsRefused, AreNamedAsTheSettingOfThePermissions) {
  Scratch scratch;
  prepare_split(scratch);
  Outcome split;
  {
    Plan plan(Operation::access_list, 2, kIoError);
    split = split_file(name_of(scratch.path("f")), 4);
  }
  EXPECT_EQ(split.error,
            "can't set the permissions of " + scratch.path("f.c00") + ": " + platform::describe_error(kIoError));
  EXPECT_EQ(scratch.entries(), (Names{"f", "f.c00", "f.c0001", "f.c0002"}));
  prepare_join(scratch);
  Outcome join;
  {
    Plan plan(Operation::access_list, 4, kIoError);
    join = join_parts(name_of(scratch.path("f.c00")));
  }
  EXPECT_EQ(join.error,
            "can't set the permissions of " + scratch.path("f") + ": " + platform::describe_error(kIoError));
  EXPECT_EQ(scratch.read("f"), "the old f");
}

// An interruption that comes once the work is complete, before the commit.
#ifndef _WIN32
class InterruptedAtTheEnd : public Progress {
 public:
  void finish() override { ::raise(SIGTERM); }
};

// The same, and what the undo said it removed.
class InterruptedAtTheEndCountingTheUndo : public InterruptedAtTheEnd {
 public:
  void finish_undo(std::uint64_t removed) override { removed_ = removed; }
  std::uint64_t removed() const { return removed_; }

 private:
  std::uint64_t removed_ = 99;
};
#endif

TEST(InterruptedAfterTheWork, TheSplitAndTheJoinAreStillUndone) {
#ifdef _WIN32
  GTEST_SKIP() << "an interruption on Windows is a console event, which reaches every process of the console: "
                  "a test cannot send one to its own process alone";
#else
  Scratch scratch;
  prepare_split(scratch);
  InterruptedAtTheEnd progress;
  Outcome split = split_file(name_of(scratch.path("f")), 4, progress);
  EXPECT_EQ(split.interrupted_by, SIGTERM);
  EXPECT_FALSE(scratch.exists("f.c00"));
  EXPECT_FALSE(has_leftover(scratch.entries()));
  prepare_join(scratch);
  Outcome join = join_parts(name_of(scratch.path("f.c00")), progress);
  EXPECT_EQ(join.interrupted_by, SIGTERM);
  EXPECT_EQ(scratch.read("f"), "the old f");
  EXPECT_FALSE(has_leftover(scratch.entries()));
  // The flag stays raised once the runs are over, as the process would end
  // of it; a new interruption scope lowers it, so that the tests that run
  // after this one in the same process are not taken as interrupted.
  platform::catch_interruptions();
  platform::release_interruptions();
  EXPECT_EQ(platform::interrupted(), 0);
#endif
}

// Without unnamed files the pending output has a temporary name; where its
// removal is refused it stays, and the undo does not count it as removed
// (the terminal's "interrupted: ... removed" line is made of that count).
TEST(InterruptedAfterTheWork, AnUndoWhoseRemovalsAreRefusedCountsNoneRemoved) {
#ifdef _WIN32
  GTEST_SKIP() << "an interruption on Windows is a console event, which reaches every process of the console: "
                  "a test cannot send one to its own process alone";
#else
  Scratch scratch;
  platform::set_fault_plan([](Operation op) {
    if (op == Operation::create_unnamed) return kNoUnnamedFiles;
    return op == Operation::remove ? EPERM : 0;
  });
  scratch.write("f", kSource);  // no old set, whose removal would fail the split first
  InterruptedAtTheEndCountingTheUndo split;
  EXPECT_EQ(split_file(name_of(scratch.path("f")), 4, split).interrupted_by, SIGTERM);
  EXPECT_EQ(split.removed(), 0u);
  prepare_join(scratch);
  InterruptedAtTheEndCountingTheUndo join;
  EXPECT_EQ(join_parts(name_of(scratch.path("f.c00")), join).interrupted_by, SIGTERM);
  EXPECT_EQ(join.removed(), 0u);
  platform::set_fault_plan({});
  platform::catch_interruptions();
  platform::release_interruptions();
#endif
}

}  // namespace
}  // namespace parts
