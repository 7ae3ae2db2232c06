// Another user at work in a folder both can write to: every trap she can lay
// at a part name, at the base name or in the permissions fails. The tests
// run cleave as root, as an administrator would, and plant what the other
// user (nobody, 65534) would plant, owned by her.
// test-labels: Intruder.* root
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "cleave_process.h"
#include "parts/part_name.h"
#include "run_checks.h"
#include "scratch.h"

namespace {

constexpr uid_t kHer = 65534;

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

TEST_F(Intruder, HerLinkOntoAFileSheCannotReadGivesAResultOnlyRootReads) {
  elsewhere.write("root-only", "89");
  ASSERT_EQ(::chmod(elsewhere.path("root-only").c_str(), 0600), 0);
  plant_file("f.c00", "0123");
  plant_file("f.c0001", "4567");
  plant_link("f.c0002", elsewhere.path("root-only"));
  run({"f.c00"}, "");
  EXPECT_EQ(scratch.read("f"), "0123456789");
  EXPECT_EQ(status("f").st_mode & 0777, 0600u);
  EXPECT_FALSE(she_can_read("f"));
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

}  // namespace
