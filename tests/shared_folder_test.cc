// An ordinary user (nobody, 65534) at work in a shared folder like /tmp,
// where everyone may write and only a file's owner removes it: a file of
// another user at a name the run must replace is found before anything is
// written, and nothing of hers or of the other user's changes.
// test-labels: SharedFolder.* root
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "cleave_process.h"
#include "run_checks.h"
#include "scratch.h"

namespace {

constexpr uid_t kHer = 65534;

class SharedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    ASSERT_EQ(::chmod(scratch.dir().c_str(), 01777), 0);
    // A copy of the program she can run, wherever the build lies.
    ASSERT_EQ(::chmod(program.dir().c_str(), 0755), 0);
    std::filesystem::copy_file(CLEAVE_BINARY, program.path("cleave"));
    ASSERT_EQ(::chmod(program.path("cleave").c_str(), 0755), 0);
  }
  // A file at name with bytes, owned by uid.
  void plant(const std::string& name, const std::string& bytes, uid_t uid) {
    scratch.write(name, bytes);
    ASSERT_EQ(::chown(scratch.path(name).c_str(), uid, uid), 0);
  }
  // The program on arg, run by her.
  Launch as_her(const std::string& arg) {
    Launch launch = in_folder(scratch.dir(), {arg});
    launch.runner = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    launch.program = program.path("cleave");
    return launch;
  }
  Scratch scratch, program;
};

TEST_F(SharedFolder, AnotherUsersFileAtANameToReplaceIsRefusedFirst) {
  struct Planted {
    std::string name;
    uid_t owner;
    std::string bytes;
  };
  const struct {
    const char* what;
    std::string arg, typed, error;
    std::vector<Planted> files;
  } cases[] = {
      {"root's part in the set she splits into",
       "f",
       "1\n4\n",
       "can't replace f.c0001: Operation not permitted",
       {{"f", kHer, "0123456789"}, {"f.c00", kHer, "her old part"}, {"f.c0001", 0, "root's part"}}},
      {"root's file at the base name of her join",
       "f.c00",
       "",
       "can't replace f: Operation not permitted",
       {{"f.c00", kHer, "0123"}, {"f.c0001", kHer, "45"}, {"f", 0, "root's file"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& name : scratch.entries()) ASSERT_EQ(::unlink(scratch.path(name).c_str()), 0);
    Names names;
    for (const auto& file : c.files) {
      plant(file.name, file.bytes, file.owner);
      names.push_back(file.name);
    }
    std::sort(names.begin(), names.end());
    CleaveProcess cleave(as_her(c.arg));
    cleave.type(c.typed);
    expect_error(cleave, c.error);
    EXPECT_EQ(scratch.entries(), names);
    for (const auto& file : c.files) {
      EXPECT_EQ(scratch.read(file.name), file.bytes) << file.name;
      struct stat info {};
      ASSERT_EQ(::lstat(scratch.path(file.name).c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, file.owner) << file.name;
    }
  }
}

}  // namespace
