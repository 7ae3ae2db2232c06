// The promises about data, attacked for real against the built program: a
// kill at a random moment, a source that changes, a second run at once, a
// full folder of traps planted by another user, running out of memory.
// test-labels: KilledJoin.* serial
// test-labels: KilledSplit.* serial
// test-labels: ChangedSource.* serial
// test-labels: Busy.TwoSplitsAtOnce* serial
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "cleave_process.h"
#include "parts/part_name.h"
#include "run_checks.h"
#include "scratch.h"
#include "work_in_progress.h"

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// A split stopped in the middle of its work (SIGSTOP), once its second part
// exists and before its first part has a name: the first part is looked for
// only once the whole process is stopped. False when it ended first.
bool stop_split_midway(CleaveProcess& cleave, const Scratch& scratch) {
  if (!wait_for_bytes(scratch, "f.c0001")) return false;
  ::kill(cleave.pid(), SIGSTOP);
  const pid_t pid = cleave.pid();
  if (!eventually(
          [pid] { return every_thread_stopped(pid) || process_state(pid) == 'Z' || process_state(pid) == '?'; }))
    return false;
  return every_thread_stopped(pid) && !scratch.exists("f.c00");
}

TEST(KilledSplit, AtAnyMomentLeavesNoSetThatJoinsWrong) {
  Scratch scratch;
  write_dense(scratch.path("f"), 96 * kMiB, 3);
  ASSERT_EQ(std::system(("cp " + scratch.path("f") + " " + scratch.path("original")).c_str()), 0);
  std::mt19937 random(std::random_device{}());
  int killed_midway = 0, killed_after = 0;
  for (int round = 0; round < 8; ++round) {
    // Half the kills come at a random moment from the start; the others at
    // a random moment once the second part exists, which is mid-split
    // however fast the machine is, unless the split ends within it.
    const bool from_start = round % 2 == 0;
    int delay_us = std::uniform_int_distribution<int>(0, from_start ? 60000 : 2000)(random);
    SCOPED_TRACE("killed " + std::to_string(delay_us) + " us after " +
                 (from_start ? "the start" : "the second part appeared"));
    {
      CleaveProcess cleave(in_folder(scratch.dir(), {"f"}));
      cleave.type("1\n1000000\n");
      if (!from_start) {
        ASSERT_TRUE(wait_for_name(scratch, "f.c0001"));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      cleave.stop(SIGKILL);
    }
    if (!scratch.exists("f.c00")) {
      ++killed_midway;
      CleaveProcess join(in_folder(scratch.dir(), {"f.c00"}));
      expect_error(join, "can't open f.c00: No such file or directory");
    } else {
      ASSERT_EQ(::rename(scratch.path("f").c_str(), scratch.path("f.kept").c_str()), 0);
      CleaveProcess join(in_folder(scratch.dir(), {"f.c00"}));
      expect_fini(join);
      EXPECT_TRUE(same_bytes(scratch.path("f"), scratch.path("original")));
      ASSERT_EQ(::rename(scratch.path("f.kept").c_str(), scratch.path("f").c_str()), 0);
      ++killed_after;
    }
    EXPECT_TRUE(same_bytes(scratch.path("f"), scratch.path("original")));
  }
  std::cout << killed_midway << " of 8 kills landed before the set was complete, " << killed_after << " after\n";
  EXPECT_GT(killed_midway, 0) << "no kill landed in the middle of a split";
}

TEST(KilledSplit, MidwayLeavesNoFirstPartEvenWhenOneWasThere) {
  Scratch scratch;
  write_dense(scratch.path("f"), 256 * kMiB, 4);
  scratch.write("f.c00", "an old first part");
  CleaveProcess cleave(in_folder(scratch.dir(), {"f"}));
  cleave.type("2\n");
  if (!stop_split_midway(cleave, scratch)) GTEST_SKIP() << "the split ended before it could be stopped";
  cleave.stop(SIGKILL);
  EXPECT_FALSE(scratch.exists("f.c00"));
  CleaveProcess join(in_folder(scratch.dir(), {"f.c00"}));
  expect_error(join, "can't open f.c00: No such file or directory");
}

TEST(KilledJoin, LeavesNoTemporaryFileAndTheOldFile) {
  Scratch scratch;
  for (int index = 0; index < 16; ++index)
    write_dense(scratch.path(parts::part_name("f", static_cast<parts::PartIndex>(index))),
                index < 15 ? 16 * kMiB : kMiB, static_cast<unsigned>(index));
  scratch.write("f", "the old f");
  const Names before = scratch.entries();
  CleaveProcess cleave(in_folder(scratch.dir(), {"f.c00"}));
  ASSERT_TRUE(wait_for_unnamed_file(cleave.pid()));
  cleave.stop(SIGKILL);
  EXPECT_EQ(scratch.entries(), before);
  EXPECT_EQ(scratch.read("f"), "the old f");
}

TEST(ChangedSource, WhileSplitIsRefusedAndLeavesNothing) {
  enum Change { grows, rewritten, rewritten_with_its_time_put_back };
  for (Change change : {grows, rewritten, rewritten_with_its_time_put_back}) {
    Scratch scratch;
    write_dense(scratch.path("f"), 256 * kMiB, 5);
    CleaveProcess cleave(in_folder(scratch.dir(), {"f"}));
    cleave.type("2\n");
    if (!stop_split_midway(cleave, scratch)) GTEST_SKIP() << "the split ended before it could be stopped";
    struct stat before {};
    ASSERT_EQ(::stat(scratch.path("f").c_str(), &before), 0);
    if (change == grows) {
      int fd = ::open(scratch.path("f").c_str(), O_WRONLY | O_APPEND);
      ASSERT_EQ(::write(fd, "more", 4), 4);
      ::close(fd);
    } else {
      // The same size, other bytes: only the times tell, and the
      // modification time can be put back (touch -r, rsync -t).
      int fd = ::open(scratch.path("f").c_str(), O_WRONLY);
      ASSERT_EQ(::pwrite(fd, "X", 1, 5), 1);
      if (change == rewritten_with_its_time_put_back) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
      }
      ::close(fd);
    }
    ::kill(cleave.pid(), SIGCONT);
    expect_error(cleave, "f changed while it was split, nothing split");
    EXPECT_EQ(scratch.entries(), (Names{"f"})) << change;
  }
}

TEST(Busy, ASecondRunOnTheSameFileChangesNothing) {
  // A lock held as another cleave holds it: on the source of a split, on
  // the first part of a join.
  Scratch scratch;
  scratch.write("f", "0123456789");
  scratch.write("g.c00", "0123");
  scratch.write("g.c0001", "45");
  scratch.write("g", "the old g");
  const struct {
    std::string held, run, error;
  } cases[] = {
      {"f", "f", "f is busy with another cleave run, nothing split"},               // a split of f
      {"g.c00", "g.c00", "g.c00 is busy with another cleave run, nothing joined"},  // a join of g's set
      {"g.c00", "g", "g.c00 is busy with another cleave run, nothing split"},  // a split that would rewrite that set
      {"g", "g.c00", "g is busy with another cleave run, nothing joined"},     // a join onto a file being split
  };
  for (const auto& c : cases) {
    int held = ::open(scratch.path(c.held).c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    CleaveProcess cleave(in_folder(scratch.dir(), {c.run}));
    cleave.type("1\n4\n");
    expect_error(cleave, c.error);
    EXPECT_EQ(scratch.entries(), (Names{"f", "g", "g.c00", "g.c0001"}));
    EXPECT_EQ(scratch.read("g.c00"), "0123");
    ::close(held);
  }
}

// A lock on path held by another process, run as uid (0 for root), as
// flock(1) holds one: the file opened for reading, the lock taken, the
// process waiting until it is ended.
class LockHolder {
 public:
  LockHolder(const std::string& path, uid_t uid, int kind) {
    int report[2];
    if (::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      char ok = 0;
      if (uid == 0 ||
          (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0)) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ok = fd >= 0 && ::flock(fd, kind | LOCK_NB) == 0;
      }
      if (::write(report[1], &ok, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(report[1]);
    char ok = 0;
    held_ = pid_ > 0 && ::read(report[0], &ok, 1) == 1 && ok == 1;
    ::close(report[0]);
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST(Busy, ASplitLocksARegularSourceButNoDevice) {
  // A regular source is held exclusively, so that a second split of it is
  // kept out even where the name lock is not seen: any lock on it, even a
  // reader's shared one, makes its split say busy. A device no join would
  // replace gives nothing to lock for. The device is a node of the test's
  // own (the one /dev/null is), as a lock on a node the whole machine
  // shares would meet another run's.
  if (::geteuid() != 0) GTEST_SKIP() << "a lock of another user's and a device node of the test's own need root";
  const std::string busy = "f is busy with another cleave run, nothing split";
  const struct {
    std::string source, locked;
    uid_t holder;
    int kind;
    Names made;
    std::string error;
  } cases[] = {
      {"f", "f", 0, LOCK_SH, {"f", "null"}, busy},                      // root's own, as flock -s
      {"f", "f", 65534, LOCK_SH, {"f", "null"}, busy},                  // nobody's
      {"null", "null", 65534, LOCK_EX, {"f", "null", "null.c00"}, ""},  // a device's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locked + " by " + std::to_string(c.holder));
    Scratch scratch;
    ASSERT_EQ(::chmod(scratch.dir().c_str(), 0755), 0);
    scratch.write("f", "0123456789");
    ASSERT_EQ(::chmod(scratch.path("f").c_str(), 0644), 0);
    if (::mknod(scratch.path("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
      GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
    if (int fd = ::open(scratch.path("null").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0)
      ::close(fd);
    else
      GTEST_SKIP() << "the scratch folder's file system opens no devices (nodev): " << std::strerror(errno);
    LockHolder holder(scratch.path(c.locked), c.holder, c.kind);
    ASSERT_TRUE(holder.held());
    CleaveProcess cleave(in_folder(scratch.dir(), {c.source}));
    cleave.type("1\n4\n");
    if (c.error.empty())
      expect_fini(cleave);
    else
      expect_error(cleave, c.error);
    EXPECT_EQ(scratch.entries(), c.made);
  }
}

// Stops cleave (SIGSTOP) once it writes its pending file, by when it holds
// every lock it takes. False when it ended first.
bool stop_at_work(CleaveProcess& cleave) {
  if (!wait_for_unnamed_file(cleave.pid())) return false;
  ::kill(cleave.pid(), SIGSTOP);
  while (process_state(cleave.pid()) != 'T' && process_state(cleave.pid()) != '?')
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return process_state(cleave.pid()) == 'T' && !unnamed_file_of(cleave.pid()).empty();
}

TEST(Busy, ARunStoppedAtWorkKeepsOutARunOnItsFile) {
  // f and g are one file (ln f g), so that no two runs share a set's name
  // and only the locks on files meet: a second split of it is kept out as
  // where the name lock is not seen; a join of g's set would replace it
  // under the split's feet, and a split would read the file that join
  // replaces.
  const struct {
    std::vector<std::string> first, second;
    std::string typed_first, typed_second, error;
  } cases[] = {
      {{"f"}, {"g"}, "2\n", "2\n", "g is busy with another cleave run, nothing split"},
      {{"f"}, {"g.c00"}, "2\n", "", "g is busy with another cleave run, nothing joined"},
      {{"g.c00"}, {"f"}, "", "2\n", "f is busy with another cleave run, nothing split"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first[0] + " then " + c.second[0]);
    Scratch scratch;
    write_dense(scratch.path("f"), 64 * kMiB, 7);
    ASSERT_EQ(::link(scratch.path("f").c_str(), scratch.path("g").c_str()), 0);
    write_dense(scratch.path("g.c00"), 32 * kMiB, 8);
    write_dense(scratch.path("g.c0001"), 16 * kMiB, 9);
    CleaveProcess first(in_folder(scratch.dir(), c.first));
    first.type(c.typed_first);
    if (!stop_at_work(first)) GTEST_SKIP() << "the first run ended before it could be stopped";
    CleaveProcess second(in_folder(scratch.dir(), c.second));
    second.type(c.typed_second);
    if (c.error.empty())
      expect_fini(second);
    else
      expect_error(second, c.error);
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    expect_fini(first);
  }
}

TEST(Busy, TwoSplitsAtOnceNeverMixTheirSets) {
  Scratch scratch;
  write_dense(scratch.path("f"), 256 * kMiB, 6);
  CleaveProcess first(in_folder(scratch.dir(), {"f"}));
  first.type("2\n");
  if (!stop_split_midway(first, scratch)) GTEST_SKIP() << "the split ended before it could be stopped";
  CleaveProcess second(in_folder(scratch.dir(), {"f"}));
  second.type("3\n");
  expect_error(second, "f is busy with another cleave run, nothing split");
  ::kill(first.pid(), SIGCONT);
  expect_fini(first);
  EXPECT_EQ(scratch.size("f.c0001"), 1440000u);
}

}  // namespace
