// Rules written once above the primitives: a name cut to the limit of a
// folder entry keeps whole characters, a folder listing lets go of its
// handle however its callback leaves, and a pending file published onto a
// name found free replaces nothing.
#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fault_plan.h"
#include "platform/files_for_tests.h"
#include "platform/pending_file.h"
#include "scratch.h"

namespace platform {
namespace {

// True when bytes is a whole UTF-8 text: no sequence cut short at its end.
bool ends_whole(const std::string& bytes) {
  std::size_t at = bytes.size();
  std::size_t continuation = 0;
  while (at > 0 && (static_cast<unsigned char>(bytes[at - 1]) & 0xC0) == 0x80) --at, ++continuation;
  if (at == 0) return continuation == 0;
  unsigned char lead = static_cast<unsigned char>(bytes[at - 1]);
  std::size_t wanted = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  return continuation == wanted;
}

TEST(FitEntry, CutsAtTheLimitWithoutSplittingACharacter) {
  const struct {
    std::string unit;  // repeated past the limit
    std::size_t kept;  // bytes kept of 255
  } cases[] = {
      {"a", 255},
      {"\xc3\xa9", 254},          // é, two bytes: 127 of them
      {"\xe6\x97\xa5", 255},      // 日, three bytes: 85 of them
      {"\xf0\x9f\x98\x80", 252},  // 😀, four bytes: 63 of them
  };
  for (const auto& c : cases) {
    std::string name;
    while (name.size() < 400) name += c.unit;
    Name fitted = fit_entry(name);
    EXPECT_EQ(fitted.size(), c.kept) << c.unit;
    EXPECT_TRUE(ends_whole(fitted)) << c.unit;
    EXPECT_EQ(fitted, name.substr(0, fitted.size()));
  }
  EXPECT_EQ(fit_entry("short"), "short");
}

#ifndef _WIN32
// A file's status kept as it was read stands for its bits and group only
// until a call through its handle changes them: the group's bits given
// after a narrowing or an access list add to what the file has then, and
// never bring back what the change took away.
TEST(KeptStatus, IsForgottenByEveryChangeOfTheFileThroughItsHandle) {
  // user::rw- group::--- other::---, which the file system keeps as bits.
  std::string list;
  auto put = [&list](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) list.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (auto [tag, rights] : {std::pair<std::uint32_t, std::uint32_t>{0x01, 6}, {0x04, 0}, {0x20, 0}}) {
    put(tag, 2);
    put(rights, 2);
    put(0xffffffff, 4);
  }
  const struct {
    const char* change;
    std::function<bool(File&)> make;
  } cases[] = {
      {"narrowed", [](File& f) { return f.narrow_permissions(0600); }},
      {"set", [](File& f) { return f.set_permissions(0600); }},
      {"given a list", [&list](File& f) { return f.set_access_list(list); }},
  };
  Scratch scratch;
  const mode_t mask = ::umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    const std::string name = scratch.path(std::string("f ") + c.change);
    File file = create_new_file(name, 0644);
    ASSERT_TRUE(file) << file.error();
    FileInfo made;
    ASSERT_TRUE(file.keep_info(made));
    ASSERT_EQ(made.permissions, 0644u);
    ASSERT_TRUE(c.make(file)) << file.error();
    ASSERT_TRUE(file.keep_group(static_cast<unsigned>(::getegid()), 040)) << file.error();
    struct stat now {};
    ASSERT_EQ(::stat(name.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0640u);
  }
  ::umask(mask);
}
#endif

int open_descriptors() {
  int count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  while (::readdir(fds)) ++count;
  ::closedir(fds);
  return count;
}

TEST(Listing, LetsGoOfTheFolderWhenTheCallbackThrows) {
  Scratch scratch;
  scratch.write("a", "");
  Directory folder = Directory::open(scratch.dir());
  ASSERT_TRUE(folder);
  const int before = open_descriptors();
  for (int round = 0; round < 3; ++round)
    EXPECT_THROW(folder.list([](const Name&) { throw std::runtime_error("out of room"); }), std::runtime_error);
  EXPECT_EQ(open_descriptors(), before);
}

// A large folder gives every name once, however many threads read it (a
// hashed ext4 folder of this size is read in shares of its name hashes,
// each name in exactly one); with a prefix, at least every name that has
// it, in other capitals too where the folder ignores case, and nothing is
// left open when the callback throws.
TEST(Listing, GivesEveryNameOfALargeFolderOnce) {
  Scratch scratch;
  const std::string long_tail(180, 'x');  // a folder of a few MiB from a few thousand names
  std::vector<std::string> made, with_prefix;
  for (int index = 0; index < 6000; ++index) {
    const std::string name = (index % 40 == 0 ? "part-" : "other-") + std::to_string(index) + long_tail;
    scratch.write(name, "");
    made.push_back(name);
    if (index % 40 == 0) with_prefix.push_back(name);
  }
  Directory folder = Directory::open(scratch.dir());
  ASSERT_TRUE(folder);
  const struct {
    const char* prefix;
    bool case_sensitive;
    const std::vector<std::string>& wanted;
  } cases[] = {{"", true, made}, {"part-", true, with_prefix}, {"PART-", false, with_prefix}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::map<std::string, int> seen;
    ASSERT_EQ(folder.list([&](const Name& entry) { ++seen[entry]; }, c.prefix, c.case_sensitive), 0);
    for (const std::string& name : c.wanted) EXPECT_EQ(seen[name], 1) << name;
    for (const auto& [name, times] : seen) EXPECT_EQ(times, 1) << name;
  }
  const int before = open_descriptors();
  EXPECT_THROW(folder.list([](const Name&) { throw std::runtime_error("out of room"); }), std::runtime_error);
  EXPECT_EQ(open_descriptors(), before);
  // Emptied but for a few names, the folder keeps its size (ext4 never
  // shrinks one), and most shares of its hashes now hold no name.
  for (std::size_t index = 0; index < made.size(); ++index)
    if (index % 1000 != 0) {
      ASSERT_EQ(std::remove(scratch.path(made[index]).c_str()), 0);
    }
  std::map<std::string, int> seen;
  ASSERT_EQ(folder.list([&](const Name& entry) { ++seen[entry]; }, "", true), 0);
  for (std::size_t index = 0; index < made.size(); index += 1000) EXPECT_EQ(seen[made[index]], 1) << made[index];
  for (const auto& [name, times] : seen) EXPECT_EQ(times, 1) << name;
  EXPECT_EQ(seen.size(), 6u + 2u) << "the six names left, with . and ..";
}

// The run's note of its parts: 8 bytes at offset 8 * index, distant apart,
// read back as written, holes as zeros, in a file no name of the folder
// shows.
TEST(ScratchFile, KeepsWhatIsWrittenAtAnyOffsetAndShowsNoName) {
  Scratch scratch;
  Directory folder = Directory::open(scratch.dir());
  ASSERT_TRUE(folder);
  File note = folder.create_scratch();
  ASSERT_TRUE(note) << note.error();
  const std::uint64_t distant = std::uint64_t{25000000} * 8, value = 0x1122334455667788u;
  ASSERT_TRUE(note.write_at(8, &value, sizeof value));
  ASSERT_TRUE(note.write_at(distant, &value, sizeof value));
  std::uint64_t read[3] = {1, 1, 1};
  std::size_t got = 0;
  ASSERT_TRUE(note.read_at(0, read, sizeof read, got));
  EXPECT_EQ(got, sizeof read);
  EXPECT_EQ(read[0], 0u);
  EXPECT_EQ(read[1], value);
  EXPECT_EQ(read[2], 0u);
  ASSERT_TRUE(note.read_at(distant, read, sizeof read, got));
  EXPECT_EQ(got, sizeof value);  // the end of what was written
  EXPECT_EQ(read[0], value);
  EXPECT_TRUE(scratch.entries().empty());
}

// A pending file published where the name was found free: a file put
// there since stays, the pending one goes, unnamed or under a temporary
// name (a file system without unnamed files, played by the fault plan).
TEST(PendingFile, PublishedWithoutReplacingLeavesATakenNameAsItWas) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "temporary name");
    Scratch scratch;
    if (!unnamed) set_fault_plan([](Operation op) { return op == Operation::create_unnamed ? EOPNOTSUPP : 0; });
    {
      PendingFile pending = create_pending_beside(scratch.path("f"), 0600);
      ASSERT_TRUE(pending) << pending.error();
      ASSERT_TRUE(pending.file().write_at(0, "mine", 4));
      scratch.write("f", "theirs");
      EXPECT_TRUE(is_exists_error(pending.publish_as("f", false)));
    }
    {
      PendingFile pending = create_pending_beside(scratch.path("g"), 0600);
      ASSERT_TRUE(pending) << pending.error();
      ASSERT_TRUE(pending.file().write_at(0, "mine", 4));
      EXPECT_EQ(pending.publish_as("g", false), 0);
    }
    set_fault_plan({});
    EXPECT_EQ(scratch.read("f"), "theirs");
    EXPECT_EQ(scratch.read("g"), "mine");
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"f", "g"}));
  }
}

// A pending file under a temporary name (a file system without unnamed
// files) that is discarded removes its own name only: a file that someone
// else put at that name meanwhile stays, as it may be theirs.
TEST(PendingFile, ItsDiscardRemovesItsOwnTemporaryNameAndNoOneElsesFile) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "another file put at its name" : "its own file there");
    Scratch scratch;
    Directory folder = Directory::open(scratch.dir());
    ASSERT_TRUE(folder);
    set_fault_plan([](Operation op) { return op == Operation::create_unnamed ? EOPNOTSUPP : 0; });
    PendingFile pending = folder.create_pending("f", 0600);
    set_fault_plan({});
    ASSERT_TRUE(pending) << pending.error();
    const std::vector<std::string> temporary = scratch.entries();
    ASSERT_EQ(temporary.size(), 1u);
    if (replaced) {
      scratch.write("other", "someone's");
      ASSERT_EQ(::rename(scratch.path("other").c_str(), scratch.path(temporary[0]).c_str()), 0);
    }
    pending.discard();
    if (replaced) {
      EXPECT_EQ(scratch.entries(), temporary);
      EXPECT_EQ(scratch.read(temporary[0]), "someone's");
    } else {
      EXPECT_TRUE(scratch.entries().empty());
    }
  }
}

}  // namespace
}  // namespace platform
