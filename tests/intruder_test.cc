// Another user at work in a folder both can write to: every trap she can lay
// at a part name, at the base name or in the permissions fails. The tests
// run cleave as root, as an administrator would, and plant what the other
// user (nobody, 65534) would plant, owned by her.
// test-labels: Intruder.* root
// test-labels: InHerFolder.* serial root
// test-labels: Unreplaceable.* root
// test-labels: SetLock.* serial
// test-labels: ReusedInode.* serial root
// test-labels: BaseNameSwap.* serial
// test-labels: LateArrivalWithoutUnnamedFiles.* serial root
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <tuple>

#include "cleave_process.h"
#include "mounts.h"
#include "parts/part_name.h"
#include "run_checks.h"
#include "scratch.h"
#include "work_in_progress.h"

namespace {

constexpr uid_t kHer = 65534;

// The first two processors this process may run on (a container's cpuset
// need not hold 0 and 1), as a list taskset takes; one where it has one.
std::string first_two_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::string list;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "0";
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      if (taken++ > 0) list.push_back(',');
      list.append(std::to_string(cpu));
    }
  return list.empty() ? "0" : list;
}

// Waits until name appears in the folder; false after 20 s.
bool appears(const Scratch& scratch, const std::string& name) {
  for (int i = 0; i < 100000; ++i) {
    if (scratch.exists(name)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

std::string acl_giving_her(std::uint32_t hers);

class Intruder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
    // A shared folder like /tmp: everyone may write, only owners remove.
    ASSERT_EQ(::chmod(scratch.dir().c_str(), 01777), 0);
  }
  // Plants a file or a link at name, owned by her.
  void plant_file(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    scratch.write(name, bytes);
    ASSERT_EQ(::chmod(scratch.path(name).c_str(), mode), 0);
    ASSERT_EQ(::lchown(scratch.path(name).c_str(), kHer, kHer), 0);
  }
  void plant_link(const std::string& name, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), scratch.path(name).c_str()), 0);
    ASSERT_EQ(::lchown(scratch.path(name).c_str(), kHer, kHer), 0);
  }
  struct stat status(const std::string& name) {
    struct stat info {};
    EXPECT_EQ(::lstat(scratch.path(name).c_str(), &info), 0) << name;
    return info;
  }
  // Makes the folder d, whose default list gives her an entry on every new
  // file; "" when made, else why this file system cannot.
  std::string make_folder_giving_her_by_default() {
    if (::mkdir(scratch.path("d").c_str(), 0755) != 0) return std::strerror(errno);
    const std::string acl = acl_giving_her(6);
    if (::setxattr(scratch.path("d").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
      return std::string("this file system keeps no access lists: ") + std::strerror(errno);
    return "";
  }
  // Writes the source s of mode mode outside d and moves it in, so that it
  // has no list of its own.
  void move_in_a_source_without_a_list(mode_t mode) {
    scratch.write("s", pattern_bytes(10));
    ASSERT_EQ(::chmod(scratch.path("s").c_str(), mode), 0);
    ASSERT_EQ(::rename(scratch.path("s").c_str(), scratch.path("d/s").c_str()), 0);
  }
  // True when she could read the file.
  bool she_can_read(const std::string& name) {
    std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups test -r '" + scratch.path(name) + "'";
    return std::system(command.c_str()) == 0;
  }
  void run(const std::vector<std::string>& args, const std::string& typed, mode_t mask = 022) {
    mode_t before = ::umask(mask);
    CleaveProcess cleave(in_folder(scratch.dir(), args));
    ::umask(before);
    cleave.type(typed);
    expect_fini(cleave);
  }
  Scratch scratch;
  Scratch elsewhere;
};

TEST_F(Intruder, PartNamesAreNeverWrittenThrough) {
  const std::string source = pattern_bytes(10);
  scratch.write("f", source);
  elsewhere.write("victim", "root's own file");
  plant_link("f.c0001", elsewhere.path("victim"));                // onto a file of root's
  plant_file("f.c0002", "hers");                                  // her file, to keep root's bytes
  plant_link("f.c0003", "f.c00");                                 // onto the set's own first part
  ASSERT_EQ(::mkfifo(scratch.path("f.c0004").c_str(), 0666), 0);  // an open would hang
  run({"f"}, "1\n2\n");
  EXPECT_EQ(elsewhere.read("victim"), "root's own file");
  for (parts::PartIndex index = 1; index <= 4; ++index) {
    std::string part = parts::part_name("f", index);
    struct stat info = status(part);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << part;
    EXPECT_EQ(info.st_uid, 0u) << part;
    EXPECT_EQ(scratch.read(part), source.substr(2 * index, 2)) << part;
  }
  EXPECT_EQ(scratch.read("f.c00"), source.substr(0, 2));
  EXPECT_EQ(scratch.read("f"), source);
}

TEST_F(Intruder, AJoinOntoHerSetuidFileGivesNoRootShell) {
  scratch.write("f.c00", "#!/bin/sh\n");
  scratch.write("f.c0001", "id\n");
  ASSERT_EQ(::chmod(scratch.path("f.c00").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(scratch.path("f.c0001").c_str(), 0755), 0);
  plant_file("f", "her program", 06755);
  run({"f.c00"}, "");
  struct stat info = status("f");
  EXPECT_EQ(scratch.read("f"), "#!/bin/sh\nid\n");
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(info.st_uid, kHer);  // her file stays hers, without setuid
  EXPECT_EQ(info.st_gid, kHer);
}

TEST_F(Intruder, LinksAtTheBaseNameAndTemporaryNamesAreReplacedNotFollowed) {
  elsewhere.write("victim", "root's own file");
  scratch.write("f.c00", "0123");
  scratch.write("f.c0001", "45");
  plant_link("f", elsewhere.path("victim"));
  for (const char* name : {"f.cleave-partial-XXXXXX", "f.cleave-partial-000000", "f.tmp", "f.c00.tmp"})
    plant_link(name, elsewhere.path("victim"));
  run({"f.c00"}, "");
  EXPECT_EQ(elsewhere.read("victim"), "root's own file");
  struct stat info = status("f");
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(scratch.read("f"), "012345");
  EXPECT_EQ(scratch.entries().size(), 7u);  // nothing added, her links left as they were
}

TEST_F(Intruder, PrivateFilesStayPrivate) {
  scratch.write("secret", pattern_bytes(10));
  ASSERT_EQ(::chmod(scratch.path("secret").c_str(), 0600), 0);
  run({"secret"}, "1\n4\n", 022);
  for (const char* part : {"secret.c00", "secret.c0001", "secret.c0002"}) {
    EXPECT_EQ(status(part).st_mode & 0777, 0600u) << part;
    EXPECT_FALSE(she_can_read(part)) << part;
  }
  ASSERT_EQ(::unlink(scratch.path("secret").c_str()), 0);
  run({"secret.c00"}, "", 022);
  EXPECT_EQ(status("secret").st_mode & 0777, 0600u);
  EXPECT_FALSE(she_can_read("secret"));
}

TEST_F(Intruder, HerLinksAtAPartNameOrAtTheSourceAreNotFollowed) {
  // Behind a folder only root may enter, a file's own mode bits say nothing
  // of who can read it: her link would hand her root's secret.
  ASSERT_EQ(::chmod(elsewhere.dir().c_str(), 0700), 0);
  elsewhere.write("secret", "89");
  ASSERT_EQ(::chmod(elsewhere.path("secret").c_str(), 0644), 0);
  plant_file("f.c00", "0123");
  plant_file("f.c0001", "4567");
  plant_link("f.c0002", elsewhere.path("secret"));
  plant_link("report", elsewhere.path("secret"));
  const Names before = scratch.entries();
  for (const auto& [arg, error] :
       {std::pair<std::string, std::string>{"f.c00", "f.c0002 is a link of another user, nothing joined"},
        {"report", "report is a link of another user, nothing split"}}) {
    CleaveProcess cleave(in_folder(scratch.dir(), {arg}));
    cleave.type("1\n1\n");
    expect_error(cleave, error);
  }
  EXPECT_EQ(scratch.entries(), before);
  // A link of root's own is followed as before.
  ASSERT_EQ(::lchown(scratch.path("f.c0002").c_str(), 0, 0), 0);
  run({"f.c00"}, "");
  EXPECT_EQ(scratch.read("f"), "0123456789");
}

TEST_F(Intruder, HerLinkFurtherDownAChainOfRootsLinksIsNotFollowed) {
  // Root's own link at the name leads on through hers: to root's secret, or
  // through a folder of hers that is a link to root's private folder.
  ASSERT_EQ(::chmod(elsewhere.dir().c_str(), 0700), 0);
  elsewhere.write("secret", "89");
  ASSERT_EQ(::chmod(elsewhere.path("secret").c_str(), 0644), 0);
  std::string private_folder = elsewhere.dir();
  private_folder.pop_back();
  scratch.write("f.c00", "0123");
  plant_link("herp", elsewhere.path("secret"));
  ASSERT_EQ(::symlink("herp", scratch.path("f.c0001").c_str()), 0);
  plant_link("her", elsewhere.path("secret"));
  ASSERT_EQ(::symlink("her", scratch.path("mine").c_str()), 0);
  plant_link("herdir", private_folder);
  ASSERT_EQ(::symlink("herdir/secret", scratch.path("through").c_str()), 0);
  const Names before = scratch.entries();
  for (const auto& [arg, error] :
       {std::pair<std::string, std::string>{"f.c00", "can't open f.c0001: it leads through a link of another user"},
        {"mine", "can't open mine: it leads through a link of another user"},
        {"through", "can't open through: it leads through a link of another user"}}) {
    SCOPED_TRACE(arg);
    CleaveProcess cleave(in_folder(scratch.dir(), {arg}));
    cleave.type("1\n1\n");
    expect_error(cleave, error);
  }
  EXPECT_EQ(scratch.entries(), before);
  // A chain of root's own links is followed as before.
  for (const char* link : {"herp", "her", "herdir"}) ASSERT_EQ(::lchown(scratch.path(link).c_str(), 0, 0), 0);
  run({"f.c00"}, "");
  EXPECT_EQ(scratch.read("f"), "012389");
  run({"through"}, "1\n1\n");
  EXPECT_EQ(scratch.read("through.c0001"), "9");
}

// An access list with her user's entry, as the system stores it in the
// system.posix_acl_access (or _default) attribute: version 2, then entries
// of tag, permissions and id, sorted by tag; the mask allows reading.
std::string acl_giving_her(std::uint32_t hers) {
  std::string acl;
  auto put = [&acl](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  put(2, 4);
  const std::uint32_t kAnyone = 0xffffffff;
  for (auto [tag, permissions, id] : {std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>{0x01, 6, kAnyone},
                                      {0x02, hers, kHer},
                                      {0x04, 4, kAnyone},
                                      {0x10, 4, kAnyone},
                                      {0x20, 4, kAnyone}}) {
    put(tag, 2);
    put(permissions, 2);
    put(id, 4);
  }
  return acl;
}

// Her user's entry takes every right away from her.
std::string acl_denying_her() { return acl_giving_her(0); }

TEST_F(Intruder, AnAccessListThatShutsHerOutShutsHerOutOfThePartsAndTheJoin) {
  scratch.write("s", pattern_bytes(10));
  ASSERT_EQ(::chmod(scratch.path("s").c_str(), 0644), 0);
  const std::string acl = acl_denying_her();
  if (::setxattr(scratch.path("s").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "this file system keeps no access lists: " << std::strerror(errno);
  ASSERT_FALSE(she_can_read("s"));
  run({"s"}, "1\n4\n");
  for (const char* part : {"s.c00", "s.c0001", "s.c0002"}) EXPECT_FALSE(she_can_read(part)) << part;
  ASSERT_EQ(::rename(scratch.path("s").c_str(), scratch.path("s.kept").c_str()), 0);
  run({"s.c00"}, "");
  EXPECT_EQ(scratch.read("s"), scratch.read("s.kept"));
  EXPECT_FALSE(she_can_read("s"));
  // Parts with lists of their own: no list says who may read them all.
  ASSERT_EQ(::unlink(scratch.path("s").c_str()), 0);
  ASSERT_EQ(::removexattr(scratch.path("s.c0001").c_str(), "system.posix_acl_access"), 0);
  run({"s.c00"}, "");
  EXPECT_EQ(status("s").st_mode & 077, 0u);
  EXPECT_FALSE(she_can_read("s"));
}

TEST_F(Intruder, AFoldersDefaultListDoesNotRideOntoPartsOfASourceWithoutOne) {
  // The folder gives new files an entry for her; the source has no list.
  // The new files would be shut to her only by their mask, which the next
  // chmod g+r opens: they must carry the source's (no) list, not the folder's.
  if (std::string why = make_folder_giving_her_by_default(); !why.empty()) GTEST_SKIP() << why;
  move_in_a_source_without_a_list(0600);
  run({"d/s"}, "1\n4\n");
  ASSERT_EQ(::rename(scratch.path("d/s").c_str(), scratch.path("d/s.kept").c_str()), 0);
  run({"d/s.c00"}, "");
  for (const char* made : {"d/s.c00", "d/s.c0001", "d/s.c0002", "d/s"}) {
    SCOPED_TRACE(made);
    EXPECT_LT(::getxattr(scratch.path(made).c_str(), "system.posix_acl_access", nullptr, 0), 0);
    ASSERT_EQ(::chmod(scratch.path(made).c_str(), 0640), 0);
    EXPECT_FALSE(she_can_read(made));
  }
  ASSERT_EQ(::chmod(scratch.path("d/s.kept").c_str(), 0640), 0);
  EXPECT_FALSE(she_can_read("d/s.kept"));
}

TEST_F(Intruder, WithoutTheFoldersDefaultListTheUmaskHolds) {
  // A folder's default list stands in for the umask when a file is made
  // there (its entry for others reads): once the part drops that list, the
  // umask 077 keeps its bits to the owner's, as anywhere else.
  if (std::string why = make_folder_giving_her_by_default(); !why.empty()) GTEST_SKIP() << why;
  move_in_a_source_without_a_list(0644);
  run({"d/s"}, "1\n4\n", 077);
  for (const char* made : {"d/s.c00", "d/s.c0001", "d/s.c0002"}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(status(made).st_mode & 07777, 0600u);
    EXPECT_FALSE(she_can_read(made));
  }
}

TEST_F(Intruder, PartsWithDifferentListsJoinToNoneOfTheFolders) {
  // One part shuts her out by its list, the others have none: the joined
  // file is its owner's alone, and keeps no entry of the folder's for her
  // that a chmod would open.
  if (std::string why = make_folder_giving_her_by_default(); !why.empty()) GTEST_SKIP() << why;
  // Split outside the folder, so that the parts have no list but the one
  // given here to the second part; moved in, they keep what they had.
  scratch.write("s", pattern_bytes(10));
  ASSERT_EQ(::chmod(scratch.path("s").c_str(), 0600), 0);
  run({"s"}, "1\n4\n");
  const std::string denying = acl_denying_her();
  ASSERT_EQ(::setxattr(scratch.path("s.c0001").c_str(), "system.posix_acl_access", denying.data(), denying.size(), 0),
            0);
  for (const char* part : {"s.c00", "s.c0001", "s.c0002"})
    ASSERT_EQ(::rename(scratch.path(part).c_str(), scratch.path(std::string("d/") + part).c_str()), 0);
  run({"d/s.c00"}, "");
  EXPECT_EQ(scratch.read("d/s"), scratch.read("s"));
  EXPECT_LT(::getxattr(scratch.path("d/s").c_str(), "system.posix_acl_access", nullptr, 0), 0);
  ASSERT_EQ(::chmod(scratch.path("d/s").c_str(), 0640), 0);
  EXPECT_FALSE(she_can_read("d/s"));
}

TEST_F(Intruder, HerFileAtTheBaseNameDoesNotMakeRootsPrivatePartsHers) {
  // She owns what stands at the base name; the parts are root's and private.
  scratch.write("f.c00", "0123");
  scratch.write("f.c0001", "45");
  ASSERT_EQ(::chmod(scratch.path("f.c00").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(scratch.path("f.c0001").c_str(), 0600), 0);
  plant_file("f", "planted", 0666);
  run({"f.c00"}, "");
  struct stat info = status("f");
  EXPECT_EQ(scratch.read("f"), "012345");
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(she_can_read("f"));
}

TEST_F(Intruder, AMaskTheUmaskEmptiesStillShutsHerOut) {
  // Her entry reads, the mask lets only writing through; the umask takes
  // that away from the parts, and a list whose mask has no rights left is
  // passed by: she would read as one of the others.
  scratch.write("f", pattern_bytes(10));
  ASSERT_EQ(::chmod(scratch.path("f").c_str(), 0644), 0);
  if (std::system(("setfacl -m u:65534:r--,m::-w- '" + scratch.path("f") + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this file system keeps no access lists";
  ASSERT_FALSE(she_can_read("f"));
  run({"f"}, "1\n4\n", 022);
  for (const char* part : {"f.c00", "f.c0001", "f.c0002"}) EXPECT_FALSE(she_can_read(part)) << part;
  ASSERT_EQ(::rename(scratch.path("f").c_str(), scratch.path("f.kept").c_str()), 0);
  run({"f.c00"}, "", 022);
  EXPECT_EQ(scratch.read("f"), scratch.read("f.kept"));
  EXPECT_FALSE(she_can_read("f"));
}

// Who the source's permissions let in, and whether the file she put at the
// base name stays hers once root's join replaces it: only where she could
// read every part.
struct HerFileReplaced {
  const char* name;
  mode_t mode;
  const char* list;  // setfacl -m's argument, "" for none
  bool stays_hers;
  bool group_stays;  // her group too: every member of it could read every part
};

TEST_F(Intruder, HerFileAtTheBaseNameStaysHersOnlyWhereTheListsLetHerReadEveryPart) {
  // 65533, another user than the one the other tests plant for.
  const std::string her = "setpriv --reuid=65533 --regid=65533 --clear-groups ";
  const HerFileReplaced cases[] = {
      {"plain bits that let everyone read", 0644, "", true, true},
      {"her user entry that lets her read, the others' shut out", 0640, "u:65533:r--", true, false},
      {"her user entry that shuts her out", 0644, "u:65533:---", false, false},
      {"her group's entry that shuts her out", 0644, "g:65533:---", false, false},
      // A mask of no rights at all leaves the list unread (the others' bits
      // count for her then): this one keeps the right to run.
      {"a mask that shuts her entry out", 0644, "u:65533:r--,m::--x", false, false},
  };
  for (const HerFileReplaced& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = pattern_bytes(10);
    scratch.write("f", source);
    ASSERT_EQ(::chmod(scratch.path("f").c_str(), c.mode), 0);
    if (*c.list != '\0') {
      const std::string command = std::string("setfacl -m ") + c.list + " '" + scratch.path("f") + "' 2>/dev/null";
      if (std::system(command.c_str()) != 0) GTEST_SKIP() << "this file system keeps no access lists";
    }
    const std::string reads = her + "test -r '" + scratch.path("f") + "'";
    ASSERT_EQ(std::system(reads.c_str()) == 0, c.stays_hers);
    run({"f"}, "1\n4\n");
    ASSERT_EQ(::unlink(scratch.path("f").c_str()), 0);
    const std::string plant = her + "sh -c \"echo hers > '" + scratch.path("f") + "'\"";
    ASSERT_EQ(std::system(plant.c_str()), 0);
    run({"f.c00"}, "");
    EXPECT_EQ(scratch.read("f"), source);
    struct stat joined = status("f");
    EXPECT_EQ(joined.st_uid, c.stays_hers ? 65533u : 0u);
    EXPECT_EQ(joined.st_gid, c.group_stays ? 65533u : 0u);
    EXPECT_EQ(std::system(reads.c_str()) == 0, c.stays_hers);
    for (const char* made : {"f", "f.c00", "f.c0001", "f.c0002"}) ASSERT_EQ(::unlink(scratch.path(made).c_str()), 0);
  }
}

}  // namespace

// True once the process has path open; false after 20 s.
bool holds_open(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  for (int i = 0; i < 20000; ++i) {
    for (int fd = 0; fd < 64; ++fd) {
      char target[4096];
      ssize_t length = ::readlink((fds + std::to_string(fd)).c_str(), target, sizeof target);
      if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == path) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Her folder, as root meets it: owned by her, with her files in it.
class InHerFolder : public Intruder {
 protected:
  void SetUp() override {
    Intruder::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(::mkdir(scratch.path("dl").c_str(), 0755), 0);
    ASSERT_EQ(::chown(scratch.path("dl").c_str(), kHer, kHer), 0);
    // A folder only root may enter, with root's own file in it.
    ASSERT_EQ(::chmod(elsewhere.dir().c_str(), 0700), 0);
  }
  // She renames her folder away and puts a link to root's folder in its
  // place, while cleave is stopped in the middle of its work.
  void swap_folder(pid_t cleave, const std::string& not_yet_there) {
    ASSERT_EQ(::kill(cleave, SIGSTOP), 0);
    while (process_state(cleave) != 'T') std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(scratch.exists(not_yet_there)) << "the work ended before the swap";
    ASSERT_EQ(::rename(scratch.path("dl").c_str(), scratch.path("dl.away").c_str()), 0);
    std::string folder = elsewhere.dir();
    folder.pop_back();
    ASSERT_EQ(::symlink(folder.c_str(), scratch.path("dl").c_str()), 0);
    ASSERT_EQ(::kill(cleave, SIGCONT), 0);
  }
  Scratch away{scratch.dir() + "dl.away"};
};

constexpr std::uint64_t kMiB = 1 << 20;

TEST_F(InHerFolder, AFolderSwappedMidJoinGetsNoWriteOfRoots) {
  write_dense(scratch.path("dl/config.c00"), 256 * kMiB, 7);
  write_dense(scratch.path("dl/config.c0001"), 128 * kMiB, 9);
  elsewhere.write("config", "root's private config");
  CleaveProcess cleave(in_folder(scratch.dir(), {"dl/config.c00"}));
  // Once the last part is open, nothing is left to read through the path.
  ASSERT_TRUE(holds_open(cleave.pid(), scratch.path("dl/config.c0001")));
  swap_folder(cleave.pid(), "dl/config");
  expect_fini(cleave);
  // Compared as a whole: a failure must not print 384 MiB.
  EXPECT_TRUE(elsewhere.read("config") == "root's private config");
  EXPECT_EQ(elsewhere.entries(), (Names{"config"}));
  EXPECT_EQ(away.size("config"), 384 * kMiB);
}

TEST_F(InHerFolder, AFolderSwappedMidSplitGetsNoPartAndLosesNoFile) {
  write_dense(scratch.path("dl/report"), 256 * kMiB, 8);
  elsewhere.write("report.c0999", "root's file, named like a stale part");
  CleaveProcess cleave(in_folder(scratch.dir(), {"dl/report"}));
  cleave.type("2\n");
  ASSERT_TRUE(appears(scratch, "dl/report.c0001"));
  swap_folder(cleave.pid(), "dl/report.c00");
  expect_fini(cleave);
  EXPECT_EQ(elsewhere.entries(), (Names{"report.c0999"}));
  EXPECT_EQ(elsewhere.read("report.c0999"), "root's file, named like a stale part");
  const parts::PartIndex last = 256 * kMiB / 1440000;
  EXPECT_EQ(away.entries().size(), last + 2);
  EXPECT_EQ(away.size("report" + parts::part_suffix(last)), 256 * kMiB % 1440000);
}

TEST_F(Intruder, ASetgidFolderGivesNoGroupWhatItCouldNotRead) {
  // A folder of her group that gives new files its group (mode 2775).
  ASSERT_EQ(::chown(scratch.dir().c_str(), 0, kHer), 0);
  ASSERT_EQ(::chmod(scratch.dir().c_str(), 02775), 0);
  scratch.write("f", pattern_bytes(10));
  ASSERT_EQ(::chown(scratch.path("f").c_str(), 0, 0), 0);  // root:root, which the folder would not give
  ASSERT_EQ(::chmod(scratch.path("f").c_str(), 0640), 0);
  run({"f"}, "1\n4\n");
  for (const char* part : {"f.c00", "f.c0001", "f.c0002"}) {
    EXPECT_EQ(status(part).st_gid, 0u) << part;
    EXPECT_FALSE(she_can_read(part)) << part;
  }
  ASSERT_EQ(::rename(scratch.path("f").c_str(), scratch.path("f.kept").c_str()), 0);
  run({"f.c00"}, "");
  EXPECT_EQ(status("f").st_gid, 0u);
  EXPECT_FALSE(she_can_read("f"));
  // Parts of two groups, neither hers: no one group reads them all, so the
  // result gives the group nothing, neither as a new file nor as one of her
  // group that it replaces.
  for (const char* replaced : {"", "the old g"}) {
    SCOPED_TRACE(*replaced ? "replacing a file of her group" : "a new file");
    scratch.write("g.c00", "0123");
    scratch.write("g.c0001", "45");
    ASSERT_EQ(::chown(scratch.path("g.c00").c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(scratch.path("g.c0001").c_str(), 0, 1), 0);
    for (const char* part : {"g.c00", "g.c0001"}) ASSERT_EQ(::chmod(scratch.path(part).c_str(), 0640), 0);
    if (*replaced) {
      scratch.write("g", replaced);
      ASSERT_EQ(::chown(scratch.path("g").c_str(), 0, kHer), 0);
      ASSERT_EQ(::chmod(scratch.path("g").c_str(), 0660), 0);
    }
    run({"g.c00"}, "");
    EXPECT_EQ(scratch.read("g"), "012345");
    EXPECT_EQ(status("g").st_mode & 070, 0u);
    EXPECT_FALSE(she_can_read("g"));
    ASSERT_EQ(::unlink(scratch.path("g").c_str()), 0);
  }
  // Run by her on a file of a group she is not in: the group loses its bits.
  ASSERT_EQ(::chown(scratch.path("f.kept").c_str(), kHer, 0), 0);
  Launch launch = in_folder(scratch.dir(), {"f.kept"});
  launch.runner = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  CleaveProcess cleave(launch);
  cleave.type("1\n4\n");
  expect_fini(cleave);
  for (const char* part : {"f.kept.c00", "f.kept.c0001", "f.kept.c0002"}) {
    EXPECT_EQ(status(part).st_uid, kHer) << part;
    EXPECT_EQ(status(part).st_mode & 0777, 0600u) << part;
  }
}

TEST_F(Intruder, ADeviceAFifoOrASocketAtTheBaseNameIsRefusedUntouched) {
  scratch.write("null.c00", "0123");
  scratch.write("null.c0001", "45");
  ASSERT_EQ(::mknod(scratch.path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  scratch.write("pipe.c00", "0123");
  ASSERT_EQ(::mkfifo(scratch.path("pipe").c_str(), 0666), 0);
  scratch.write("sock.c00", "0123");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const std::string sock_path = scratch.path("sock");
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
  const Names before = scratch.entries();
  for (const char* base : {"null", "pipe", "sock"}) {
    CleaveProcess cleave(in_folder(scratch.dir(), {std::string(base) + ".c00"}));
    expect_error(cleave, std::string(base) + " is not a regular file, nothing joined");
  }
  ::close(sock);
  EXPECT_EQ(scratch.entries(), before);
  EXPECT_TRUE(S_ISCHR(status("null").st_mode));
  EXPECT_TRUE(S_ISFIFO(status("pipe").st_mode));
  EXPECT_TRUE(S_ISSOCK(status("sock").st_mode));
}

// Parts that nobody may replace, not even root: the old set stays whole.
class Unreplaceable : public Intruder {
 protected:
  void TearDown() override {
    for (const auto& name : flagged_)
      if (std::system(("chattr -ia '" + scratch.path(name) + "' 2>/dev/null").c_str()) != 0) {
        // Gone already, or never flagged.
      }
    for (const auto& name : mounted_) ::umount2(scratch.path(name).c_str(), MNT_DETACH);
  }
  void split_old_set() {
    scratch.write("f", pattern_bytes(10));
    run({"f"}, "1\n4\n");
    ASSERT_EQ(scratch.entries(), (Names{"f", "f.c00", "f.c0001", "f.c0002"}));
  }
  // Splits f again into parts of one byte, which fails with error, and
  // expects the old set as it was.
  void expect_resplit_refused(const std::string& error) {
    const std::string first = scratch.read("f.c00"), second = scratch.read("f.c0001");
    CleaveProcess cleave(in_folder(scratch.dir(), {"f"}));
    cleave.type("1\n1\n");
    expect_error(cleave, error);
    EXPECT_EQ(scratch.entries(), (Names{"f", "f.c00", "f.c0001", "f.c0002"}));
    EXPECT_EQ(scratch.read("f.c00"), first);
    EXPECT_EQ(scratch.read("f.c0001"), second);
  }
  std::vector<std::string> flagged_, mounted_;
};

TEST_F(Unreplaceable, ImmutableOrAppendOnlyPartsAreSeenBeforeWriting) {
  for (const char* flag : {"+i", "+a"}) {
    SCOPED_TRACE(flag);
    split_old_set();
    flagged_.push_back("f.c0002");
    if (std::system(("chattr " + std::string(flag) + " '" + scratch.path("f.c0002") + "' 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "this file system keeps no file flags";
    expect_resplit_refused("can't replace f.c0002: Operation not permitted");
    ASSERT_EQ(std::system(("chattr -ia '" + scratch.path("f.c0002") + "'").c_str()), 0);
  }
}

TEST_F(Unreplaceable, AnAppendOnlyOrImmutableFolderIsSeenBeforeWriting) {
  // An append-only folder takes new files but lets none go: the join's
  // result could not take the old file's name, nor could an undo remove
  // its parts.
  ASSERT_EQ(::mkdir(scratch.path("ca").c_str(), 0755), 0);
  scratch.write("ca/f", pattern_bytes(10));
  run({"ca/f"}, "1\n4\n");
  scratch.write("ca/f", "old");
  Scratch folder(scratch.path("ca"));
  const Names before = folder.entries();
  flagged_.push_back("ca");
  for (const char* flag : {"+a", "+i"}) {
    SCOPED_TRACE(flag);
    if (std::system(("chattr " + std::string(flag) + " '" + scratch.path("ca") + "' 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "this file system keeps no folder flags";
    for (const auto& [arg, typed, error] : {std::tuple<std::string, std::string, std::string>{
                                                "ca/f.c00", "", "can't create ca/f: Operation not permitted"},
                                            {"ca/f", "1\n1\n", "can't create ca/f.c00: Operation not permitted"}}) {
      CleaveProcess cleave(in_folder(scratch.dir(), {arg}));
      cleave.type(typed);
      expect_error(cleave, error);
      EXPECT_EQ(folder.entries(), before) << arg;
      EXPECT_EQ(folder.read("f"), "old");
    }
    ASSERT_EQ(std::system(("chattr -ia '" + scratch.path("ca") + "'").c_str()), 0);
  }
}

TEST_F(Unreplaceable, AMountPointAmongThePartsIsSeenBeforeWriting) {
  split_old_set();
  elsewhere.write("mounted", "a file mounted over a part");
  // A bind mount takes no file-system type; "none" rather than a null one,
  // which Valgrind reports as a read of address 0.
  ASSERT_EQ(::mount(elsewhere.path("mounted").c_str(), scratch.path("f.c0001").c_str(), "none", MS_BIND, nullptr), 0);
  mounted_.push_back("f.c0001");
  expect_resplit_refused("can't replace f.c0001: Device or resource busy");
}

// Two runs on one set's name, the first stopped in the middle of its work.
class SetLock : public ::testing::Test {
 protected:
  void SetUp() override { write_dense(scratch.path("f"), 256 * kMiB, 10); }
  // Starts a split of f and stops it once its second part exists.
  void start_and_stop(CleaveProcess& cleave) {
    cleave.type("2\n");
    ASSERT_TRUE(appears(scratch, "f.c0001"));
    ASSERT_EQ(::kill(cleave.pid(), SIGSTOP), 0);
    while (process_state(cleave.pid()) != 'T') std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(scratch.exists("f.c00")) << "the split ended before it was stopped";
  }
  // Puts a new file at name the way editors save: written beside, renamed over.
  void save_over(const std::string& name, const std::string& bytes) {
    scratch.write("saving", bytes);
    ASSERT_EQ(::rename(scratch.path("saving").c_str(), scratch.path(name).c_str()), 0);
  }
  Scratch scratch;
};

TEST_F(SetLock, AFileSavedOverTheSourceMidSplitStillFindsTheSetBusy) {
  CleaveProcess first(in_folder(scratch.dir(), {"f"}));
  start_and_stop(first);
  save_over("f", "0123456789");
  CleaveProcess second(in_folder(scratch.dir(), {"f"}));
  second.type("1\n4\n");
  expect_error(second, "f is busy with another cleave run, nothing split");
  EXPECT_FALSE(scratch.exists("f.c0002") && scratch.size("f.c0002") == 2);
  // The file it splits lost its name meanwhile: the first run ends
  // without a set, as for any source that changed.
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  expect_error(first, "f changed while it was split, nothing split");
  EXPECT_EQ(scratch.entries(), (Names{"f"}));
}

TEST_F(SetLock, ASecondSplitWhoseNameLockIsNotSharedFindsTheSetBusy) {
  // Runs in two network namespaces (two containers on one volume) do not
  // see each other's abstract sockets, so the name lock keeps neither out:
  // the lock on the file they both read must. Without it the second run
  // takes the first's parts for an old set's and removes them, and both
  // end in "fini" over a set that cannot be joined.
  if (std::system("unshare -n true 2>/dev/null") != 0) GTEST_SKIP() << "no unshare -n here";
  CleaveProcess first(in_folder(scratch.dir(), {"f"}));
  start_and_stop(first);
  Launch launch = in_folder(scratch.dir(), {"f"});
  launch.runner = {"unshare", "-n"};
  CleaveProcess second(launch);
  second.type("3\n");
  expect_error(second, "f is busy with another cleave run, nothing split");
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  expect_fini(first);
  EXPECT_EQ(scratch.size("f.c0001"), 1440000u);
}

TEST_F(SetLock, AFirstPartThatAppearsDuringASplitIsAnotherSetsAndStays) {
  // Another run that no lock kept out has finished its set of the name
  // first: its first part is there when this run comes to name its own.
  CleaveProcess cleave(in_folder(scratch.dir(), {"f"}));
  start_and_stop(cleave);
  scratch.write("f.c00", "another set's first part");
  ASSERT_EQ(::kill(cleave.pid(), SIGCONT), 0);
  expect_error(cleave, "f.c00 appeared while f was split, nothing split");
  EXPECT_EQ(scratch.entries(), (Names{"f", "f.c00"}));
  EXPECT_EQ(scratch.read("f.c00"), "another set's first part");
}

TEST_F(SetLock, ASplitOfAFileSavedOverTheSourceFromAnotherNetworkNamespaceFindsTheSetBusy) {
  // Neither the name lock (an abstract socket, seen in its own network
  // namespace only) nor the lock on the source (another file by now) is
  // shared: the lock on the folder's range for the name is.
  if (std::system("unshare -n true 2>/dev/null") != 0) GTEST_SKIP() << "no unshare -n here";
  CleaveProcess first(in_folder(scratch.dir(), {"f"}));
  start_and_stop(first);
  save_over("f", "0123456789");
  Launch launch = in_folder(scratch.dir(), {"f"});
  launch.runner = {"unshare", "-n"};
  CleaveProcess second(launch);
  second.type("1\n4\n");
  expect_error(second, "f is busy with another cleave run, nothing split");
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  expect_error(first, "f changed while it was split, nothing split");
  EXPECT_EQ(scratch.entries(), (Names{"f"}));
  EXPECT_EQ(scratch.read("f"), "0123456789");
}

TEST_F(SetLock, AnUndoRemovesOnlyTheFilesItsRunCreated) {
  CleaveProcess cleave(in_folder(scratch.dir(), {"f"}));
  start_and_stop(cleave);
  save_over("f.c0001", "another program's file");
  ASSERT_EQ(::kill(cleave.pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(cleave.pid(), SIGCONT), 0);
  const int status = cleave.wait_end();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(scratch.entries(), (Names{"f", "f.c0001"}));
  EXPECT_EQ(scratch.read("f.c0001"), "another program's file");
}

TEST(ReusedInode, AnUndoLeavesTheFileThatGotARemovedPartsInodeNumber) {
  // ext4 gives a freed inode number to the next new file at once: a file
  // put at a removed part's name has that part's number, and only its birth
  // time tells it from the part.
  Mounted disk;
  if (auto why = disk.mount_image("600M", "mkfs.ext4 -q"); !why.empty()) GTEST_SKIP() << why;
  Scratch scratch = disk.folder();
  write_dense(scratch.path("f"), 256 * kMiB, 12);
  // On two processors, so two writers: with one per processor all of the
  // first parts may still be open when a later one appears, waiting for
  // their sync (the sync queue holds 64, and forces them in batches).
  Launch launch = in_folder(scratch.dir(), {"f"});
  launch.runner = {"taskset", "-c", first_two_processors()};
  CleaveProcess cleave(launch);
  cleave.type("2\n");
  ASSERT_TRUE(appears(scratch, "f.c0120"));
  ASSERT_EQ(::kill(cleave.pid(), SIGSTOP), 0);
  while (process_state(cleave.pid()) != 'T') std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(scratch.exists("f.c00")) << "the split ended before it was stopped";
  // A part's number is free again once the split has closed it (the last
  // few may still be open, waiting for their writeback) and the name is
  // removed; the next file made takes it.
  std::string part;
  for (parts::PartIndex index = 1; index < 120 && part.empty(); ++index) {
    const std::string name = parts::part_name("f", index);
    if (scratch.exists(name) && !has_open(cleave.pid(), scratch.path(name))) part = name;
  }
  ASSERT_FALSE(part.empty()) << "the split holds every part open";
  struct stat made {};
  ASSERT_EQ(::lstat(scratch.path(part).c_str(), &made), 0) << part << " " << std::strerror(errno);
  ASSERT_EQ(std::remove(scratch.path(part).c_str()), 0);
  scratch.write(part, "another program's file");
  struct stat put {};
  ASSERT_EQ(::lstat(scratch.path(part).c_str(), &put), 0);
  ASSERT_EQ(put.st_ino, made.st_ino) << "this ext4 gave the file another inode number";
  ASSERT_EQ(::kill(cleave.pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(cleave.pid(), SIGCONT), 0);
  const int status = cleave.wait_end();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(scratch.entries(), (Names{"f", part, "lost+found"}));
  EXPECT_EQ(scratch.read(part), "another program's file");
}

TEST_F(Intruder, SheCannotTakeAPartNameWhileRootsReSplitWrites) {
  // The names are known ahead and the writing takes a while: a folder or a
  // file of hers at a later part's name (the last ones, here) would make the split fail there,
  // the old set gone. Every name is held before the old first part goes.
  write_dense(scratch.path("f"), 256 * kMiB, 13);
  scratch.write("f.c00", "root's old first part");
  scratch.write("f.c0001", "root's old second part");
  CleaveProcess cleave(in_folder(scratch.dir(), {"f"}));
  cleave.type("2\n");
  // The old first part goes just before the first byte is written.
  ASSERT_TRUE(eventually([&] { return !scratch.exists("f.c00"); }));
  ASSERT_EQ(::kill(cleave.pid(), SIGSTOP), 0);
  while (process_state(cleave.pid()) != 'T') std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (scratch.exists("f.c0185") && scratch.size("f.c0185") > 0) {
    cleave.stop(SIGKILL);
    GTEST_SKIP() << "the split wrote f.c0185 before it was stopped";
  }
  const std::string as_her = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  for (const std::string& take : {"mkdir '" + scratch.path("f.c0185") + "'",
                                  "sh -c 'echo hers > \"$1\"' - '" + scratch.path("f.c0186") + "'"}) {
    SCOPED_TRACE(take);
    EXPECT_NE(std::system((as_her + take + " 2>/dev/null").c_str()), 0) << "she took a part name";
  }
  ASSERT_EQ(::kill(cleave.pid(), SIGCONT), 0);
  expect_fini(cleave);
  for (const char* part : {"f.c0001", "f.c0185", "f.c0186"}) {
    struct stat info {};
    ASSERT_EQ(::lstat(scratch.path(part).c_str(), &info), 0) << part;
    EXPECT_TRUE(S_ISREG(info.st_mode) && info.st_uid == 0) << part;
    EXPECT_EQ(info.st_size, std::string(part) == "f.c0186" ? 256 * kMiB % 1440000 : 1440000) << part;
  }
}

TEST_F(Intruder, APartNameSheTakesBeforeRootsReSplitHoldsItLeavesTheOldSetWhole) {
  // Between the look at the folder and the holding of the names: strace
  // holds up the creation of f.c0185 while she puts a folder there (the
  // name as the run opens it, relative to its folder).
  if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
  if (std::getenv("CLEAVE_UNDER_VALGRIND")) GTEST_SKIP() << "Valgrind and strace do not trace one process together";
  write_dense(scratch.path("f"), 256 * kMiB, 14);
  scratch.write("f.c00", "root's old first part");
  scratch.write("f.c0001", "root's old second part");
  const Names before = scratch.entries();
  Launch launch = in_folder(scratch.dir(), {"f"});
  launch.runner = {"strace", "-f",  "-qq", "-o", "/dev/null", "-P", "f.c0185", "-e", "trace=openat",
                   "-e", "inject=openat:delay_enter=2000000"};
  CleaveProcess cleave(launch);
  cleave.type("2\n");
  ASSERT_TRUE(wait_for_name(scratch, "f.c0184"));
  ASSERT_EQ(std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups mkdir '" + scratch.path("f.c0185") + "'")
                            .c_str()),
            0);
  // The program waits after its error line, under strace, which ends as
  // the program it traces does: the program itself is stopped.
  cleave.settle();
  EXPECT_EQ(cleave.errors(), "can't create f.c0185: Is a directory\n");
  EXPECT_EQ(cleave.output().find("fini"), std::string::npos);
  std::ifstream children("/proc/" + std::to_string(cleave.pid()) + "/task/" + std::to_string(cleave.pid()) +
                         "/children");
  pid_t traced = 0;
  ASSERT_TRUE(children >> traced);
  ASSERT_EQ(::kill(traced, SIGTERM), 0);
  EXPECT_NE(cleave.wait_end(), -1);
  Names after = before;
  after.push_back("f.c0185");
  std::sort(after.begin(), after.end());
  EXPECT_EQ(scratch.entries(), after);
  EXPECT_EQ(scratch.read("f.c00"), "root's old first part");
  EXPECT_EQ(scratch.read("f.c0001"), "root's old second part");
}

TEST_F(Intruder, RootsFileAtAPartNameInAStickyFolderStopsHerSplitBeforeWriting) {
  // In a sticky folder she may not remove root's file: her re-split would
  // fail half-way, her old set gone. Past the new set's end (three parts)
  // the file is an old part that would have to go.
  for (const auto& [base, roots, error] :
       {std::tuple<std::string, std::string, std::string>{"f", "f.c0001",
                                                          "can't replace f.c0001: Operation not permitted"},
        {"r", "r.c0009", "can't remove the old part r.c0009: Operation not permitted"}}) {
    SCOPED_TRACE(base);
    plant_file(base, pattern_bytes(10));
    plant_file(base + ".c00", "her old first part");
    scratch.write(roots, "root's file");
    const Names before = scratch.entries();
    Launch launch = in_folder(scratch.dir(), {base});
    launch.runner = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    CleaveProcess cleave(launch);
    cleave.type("1\n4\n");
    expect_error(cleave, error);
    EXPECT_EQ(scratch.entries(), before);
    EXPECT_EQ(scratch.read(base + ".c00"), "her old first part");
    EXPECT_EQ(scratch.read(roots), "root's file");
  }
}

namespace {

// What is put at the base name while a join is stopped with its output
// begun, and what the join must say when it comes to name its result.
struct BaseSwap {
  const char* name;
  bool old_file;     // a file stood at the base name at the start
  bool fifo;         // a FIFO is put there, or else another regular file
  const char* said;  // the refusal
};

// Stops a join (SIGSTOP) once its unnamed output exists, and tells whether
// the stop came in the middle of its copy: the whole process stopped, its
// output still shorter than the set, so that its last look at the base name
// is still to come. False when it copied all or ended first.
bool join_stopped_midway(CleaveProcess& cleave, std::uint64_t total) {
  const pid_t pid = cleave.pid();
  if (!wait_for_unnamed_file(pid)) return false;
  if (::kill(pid, SIGSTOP) != 0) return false;
  eventually([pid] { return every_thread_stopped(pid) || process_state(pid) == 'Z' || process_state(pid) == '?'; });
  const std::string output = unnamed_file_of(pid);
  struct stat info {};
  return every_thread_stopped(pid) && !output.empty() && ::stat(output.c_str(), &info) == 0 &&
         static_cast<std::uint64_t>(info.st_size) < total;
}

TEST(BaseNameSwap, WhatIsPutAtTheBaseNameDuringAJoinIsNotReplaced) {
  const BaseSwap cases[] = {
      {"fifo for the old file", true, true, "f is not a regular file, nothing joined"},
      {"fifo where nothing was", false, true, "f is not a regular file, nothing joined"},
      {"another file for the old one", true, false, "f changed while it was joined, nothing joined"},
      {"a file where nothing was", false, false, "f changed while it was joined, nothing joined"},
  };
  constexpr std::uint64_t kTotal = 384 * kMiB;
  // A busy machine may let a join finish before the stop lands: it is tried
  // again, until one is caught in the middle of its copy.
  constexpr int kAttempts = 10;
  for (const BaseSwap& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    write_dense(scratch.path("f.c00"), 256 * kMiB, 7);
    write_dense(scratch.path("f.c0001"), kTotal - 256 * kMiB, 9);
    bool caught = false;
    for (int attempt = 0; attempt < kAttempts && !caught; ++attempt) {
      if (c.old_file) scratch.write("f", "the old file");
      if (!c.old_file && scratch.exists("f")) {
        ASSERT_EQ(std::remove(scratch.path("f").c_str()), 0);
      }
      CleaveProcess cleave(in_folder(scratch.dir(), {"f.c00"}));
      // Its unnamed output is made only after the first look at the base
      // name, so the swap comes after that look and only the last one can
      // see it (a part held open may come before either).
      if (!join_stopped_midway(cleave, kTotal)) {
        cleave.stop(SIGKILL);
        continue;
      }
      caught = true;
      if (c.old_file) {
        EXPECT_EQ(scratch.read("f"), "the old file");
        ASSERT_EQ(std::remove(scratch.path("f").c_str()), 0);
      } else {
        EXPECT_FALSE(scratch.exists("f"));
      }
      if (c.fifo)
        ASSERT_EQ(::mkfifo(scratch.path("f").c_str(), 0600), 0);
      else
        scratch.write("f", "put there meanwhile");
      ASSERT_EQ(::kill(cleave.pid(), SIGCONT), 0);
      expect_error(cleave, c.said);
    }
    ASSERT_TRUE(caught) << "no join of " << kAttempts << " was caught in the middle of its copy";
    // The FIFO or the file put there stays, and nothing of the join is left.
    EXPECT_EQ(scratch.entries(), (Names{"f", "f.c00", "f.c0001"}));
    struct stat info {};
    ASSERT_EQ(::lstat(scratch.path("f").c_str(), &info), 0);
    if (c.fifo)
      EXPECT_TRUE(S_ISFIFO(info.st_mode));
    else
      EXPECT_EQ(scratch.read("f"), "put there meanwhile");
  }
}

}  // namespace

namespace {

// The process strace reported stopped by SIGSTOP in its log, once it has;
// 0 after 20 s.
pid_t stopped_in(const std::string& log) {
  pid_t stopped = 0;
  eventually([&] {
    std::ifstream lines(log);
    std::string line;
    while (std::getline(lines, line))
      if (line.find("--- stopped by SIGSTOP ---") != std::string::npos) stopped = std::stoi(line);
    return stopped != 0;
  });
  return stopped;
}

std::string slurp(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// How many times a join of the set f in folder looks at f before it links
// or renames its result there, from a traced join whose result is removed again; 0
// when it did not link it.
int looks_before_naming(const Scratch& folder, const Scratch& logs) {
  const std::string log = logs.path("strace of a join");
  Launch launch = in_folder(folder.dir(), {"f.c00"});
  launch.runner = {"strace", "-f", "-qq", "-o", log, "-P", "f", "-e", "trace=statx,linkat,renameat2,renameat"};
  CleaveProcess cleave(launch);
  cleave.settle();
  EXPECT_NE(cleave.output().find("fini"), std::string::npos) << cleave.errors();
  int looks = 0;
  {
    std::ifstream lines(log);
    std::string line;
    // The first call that names the result: a link, or a rename.
    while (std::getline(lines, line) && line.find("statx(") != std::string::npos) ++looks;
    if (!lines) looks = 0;
    if (looks > 0) ::kill(std::stoi(line), SIGTERM);
  }
  cleave.wait_end();
  std::remove(folder.path("f").c_str());
  std::remove(log.c_str());
  return looks;
}

// What she puts at the base name in the instant after the join's last look
// at it, where nothing stood, and before the result takes the name.
struct LateArrival {
  const char* name;
  const char* command;  // run as her in the folder, or as root where it says so
  bool as_root;
  mode_t kind;
};

const LateArrival kLateArrivals[] = {
    {"her file", "echo hers > f", false, S_IFREG},
    {"her FIFO", "mkfifo f", false, S_IFIFO},
    {"a device node", "mknod f c 1 3", true, S_IFCHR},
};

// Stops a join of a set in folder after its last look at the free base
// name, puts c there, and expects the join to leave it and join nothing.
// Where she cannot enter folder (a FUSE mount of root's), root puts it
// there and gives it to her.
void expect_late_arrival_kept(const Scratch& folder, const Scratch& logs, const LateArrival& c, bool she_enters) {
  SCOPED_TRACE(c.name);
  folder.write("f.c00", "0123");
  folder.write("f.c0001", "45");
  // Held by a stop that comes with its last look at the base name before
  // it names the result there, counted on a join of the same set.
  const int looks = looks_before_naming(folder, logs);
  ASSERT_GT(looks, 0);
  Launch launch = in_folder(folder.dir(), {"f.c00"});
  const std::string log = logs.path(std::string("strace of ") + c.name);
  launch.runner = {"strace",
                   "-f",
                   "-qq",
                   "-o",
                   log,
                   "-P",
                   "f",
                   "-e",
                   "trace=statx",
                   "-e",
                   "inject=statx:signal=SIGSTOP:when=" + std::to_string(looks)};
  CleaveProcess cleave(launch);
  const pid_t joining = stopped_in(log);
  ASSERT_GT(joining, 0) << "the join was not stopped";
  ASSERT_FALSE(folder.exists("f")) << "the join named its result before the stop";
  const std::string command = "cd '" + folder.dir() + "' && " + c.command;
  const std::string as_her = "setpriv --reuid=65533 --regid=65533 --clear-groups sh -c \"" + command + "\"";
  if (c.as_root || !she_enters) {
    ASSERT_EQ(std::system(command.c_str()), 0);
    if (!c.as_root) {
      ASSERT_EQ(::lchown(folder.path("f").c_str(), 65533, 65533), 0);
    }
  } else {
    ASSERT_EQ(std::system(as_her.c_str()), 0);
  }
  struct stat planted {};
  ASSERT_EQ(::lstat(folder.path("f").c_str(), &planted), 0);
  ASSERT_EQ(::kill(joining, SIGCONT), 0);
  cleave.settle();
  EXPECT_EQ(cleave.errors(), "f changed while it was joined, nothing joined\n") << slurp(log);
  EXPECT_EQ(cleave.output().find("fini"), std::string::npos) << cleave.output();
  // strace ends as the program does.
  ASSERT_EQ(::kill(joining, SIGTERM), 0);
  cleave.wait_end();
  EXPECT_EQ(folder.entries(), (Names{"f", "f.c00", "f.c0001"}));
  struct stat after {};
  ASSERT_EQ(::lstat(folder.path("f").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & S_IFMT, c.kind);
  EXPECT_EQ(after.st_ino, planted.st_ino);
  EXPECT_EQ(after.st_uid, c.as_root ? 0u : 65533u);
  if (c.kind == S_IFREG) {
    EXPECT_EQ(folder.read("f"), "hers\n");
  }
  ASSERT_EQ(::unlink(folder.path("f").c_str()), 0);
}

TEST_F(Intruder, WhatTakesTheFreeBaseNameAfterTheLastLookIsNotReplaced) {
  for (const LateArrival& c : kLateArrivals) expect_late_arrival_kept(scratch, elsewhere, c, true);
}

// Where the result cannot be unnamed, it is renamed from a temporary name,
// on a file system that has no rename that refuses a taken name (FUSE).
TEST(LateArrivalWithoutUnnamedFiles, WhatTakesTheFreeBaseNameAfterTheLastLookIsNotReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
  Mounted disk;
  if (auto why = disk.mount_without_unnamed_files("16m"); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::chmod(disk.dir().c_str(), 01777), 0);
  Scratch logs;
  for (const LateArrival& c : kLateArrivals) expect_late_arrival_kept(disk.folder(), logs, c, false);
}

}  // namespace
