// The Windows platform layer, run under Wine in CI (and on Windows by hand).
// Besides the tests, two helper commands for the end-to-end tests, which
// need another Windows process to hold a file: "hold FILE [SHARING]" keeps
// FILE open for reading, sharing only reading or what SHARING says, until
// standard input ends; "peek FILE" keeps FILE open to read its attributes
// alone, sharing everything, as a viewer or an indexer does; "lock FILE
// OFFSET LENGTH" locks that range of FILE exclusively, as a database
// does, until standard input ends; "short-name FILE" prints FILE's 8.3
// name; "move FROM TO" moves a file or folder
// and prints "moved" or "refused" and the reason; "pending TARGET"
// makes a pending file beside TARGET and waits to be killed;
// "publish-after-move FOLDER" publishes a pending file in FOLDER once the
// test has moved the folder; "obstacle
// NAME" prints what prevents replacing NAME; "time-parts SOURCE
// SIZE WORKERS" times a split by positioned copies on that many threads.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "parts/messages.h"
#include "platform/copy.h"
#include "platform/decisions-win32.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/files_for_tests.h"
#include "platform/folder_case.h"
#include "platform/open_in_folder-win32.h"
#include "platform/paths-win32.h"
#include "platform/pending_file.h"

namespace platform {
namespace {

// Sharing everything, so that a refused open in the tests below comes from the name or the kind of
// entry and not from a sharing conflict.
constexpr DWORD kShareAllForTests = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The status a caller takes through the handle before a copy that is given it.
FileInfo info_of(const File& file) {
  FileInfo info;
  file.info(info);
  return info;
}

// A folder of the test's own in the temporary folder, removed with all in it.
class Folder {
 public:
  // Makes the folder under a name with the process id and a count, such as cleave-test-1234-1 and
  // then cleave-test-1234-2 for the next Folder of the same process. Two folders in one run
  // therefore differ even while both exist.
  Folder() {
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    // Wine gives out small process ids again and again: a folder left by an
    // earlier run under the same id is passed over, never reused.
    static int count = 0;
    // Only a name that is taken leads to another try. After any other failure the loop ends with
    // path_ naming a folder that was not made, and the test fails at its first use of it.
    do {
      path_ = Name(temp) + L"cleave-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++count);
    } while (!CreateDirectoryW(path_.c_str(), nullptr) && GetLastError() == ERROR_ALREADY_EXISTS);
  }
  // Locals are destroyed in reverse order, so a File declared after the Folder closes its handle
  // first. A handle still open here could keep its file, and with it the folder, from being
  // removed.
  ~Folder() { remove_all(path_); }
  Name operator/(const Name& name) const { return path_ + L"\\" + name; }
  const Name& path() const { return path_; }

  // The names come in the order in which the system lists them. A test that expects more than one
  // name sorts them before it compares.
  std::vector<Name> entries() const {
    std::vector<Name> names;
    list_directory(path_ + L"\\", [&](const Name& name) {
      if (name != L"." && name != L"..") names.push_back(name);
    });
    return names;
  }

 private:
  // Empties the folder depth first and then removes it, since RemoveDirectoryW takes only an empty
  // folder. The paths go to Windows without the long prefix, so a test that builds a tree past
  // MAX_PATH takes it down itself.
  static void remove_all(const Name& folder) {
    list_directory(folder + L"\\", [&](const Name& name) {
      // Without this the recursion would go into the folder itself and up into its parent.
      if (name == L"." || name == L"..") return;
      Name path = folder + L"\\" + name;
      // DeleteFileW refuses a read-only file, and the tests make one; clearing the attributes
      // first lets the cleanup get past it.
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      // DeleteFileW fails on a folder, which is how a folder is told from a file here without
      // asking for its attributes.
      if (!DeleteFileW(path.c_str())) remove_all(path);
    });
    RemoveDirectoryW(folder.c_str());
  }
  Name path_;
};

// Makes or overwrites a file directly through Win32, so that what a test starts from does not
// depend on the layer it checks. A failed ASSERT ends only this function: the calling test goes on
// and then fails where it needs the file.
void write_file(const Name& name, const std::string& content) {
  HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DWORD wrote = 0;
  WriteFile(handle, content.data(), static_cast<DWORD>(content.size()), &wrote, nullptr);
  CloseHandle(handle);
}

std::string read_file(const Name& name) {
  File file = open_file_for_reading(name);
  if (!file) return "<" + std::to_string(file.error()) + ">";
  std::string content;
  char block[65536];
  DWORD got = 0;
  while (ReadFile(file.handle(), block, sizeof block, &got, nullptr) && got > 0) content.append(block, got);
  return content;
}

// Writes at the handle's current position and moves it on, so calls in a row append. It goes
// through the open handle because a pending file does not have its final name yet.
void write_all(File& file, const std::string& content) {
  DWORD wrote = 0;
  ASSERT_TRUE(WriteFile(file.handle(), content.data(), static_cast<DWORD>(content.size()), &wrote, nullptr));
  ASSERT_EQ(wrote, content.size());
}

// Bytes that show when a copy took the wrong range. The first term alone repeats after 256 bytes;
// the second shifts the sequence by one at each multiple of 4099, so that byte 3 is 205 but byte
// 4099 is 206. The whole repeats only after 1,049,344 bytes, and the offsets used by the tests are
// no multiples of that.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 4099) & 0xff);
  return bytes;
}

TEST(LongForm, GivesFullPathsThatLiftMaxPath) {
  wchar_t here[32768];
  DWORD length = GetCurrentDirectoryW(32768, here);
  Name cwd(here, length);
  // Only the root of a drive comes with its backslash, so one is added to any other folder to let
  // names be appended. In the case of the empty name it is taken off again, except from a root:
  // "C:\" has three characters and keeps it, while "C:\work\" becomes "C:\work".
  if (!cwd.ends_with(L"\\")) cwd += L"\\";
  const struct {
    Name given, expected;
  } cases[] = {
      {L"f.bin", L"\\\\?\\" + cwd + L"f.bin"},
      {L"sub/f.bin", L"\\\\?\\" + cwd + L"sub\\f.bin"},
      {L"", L"\\\\?\\" + cwd.substr(0, cwd.size() - (cwd.size() > 3 ? 1 : 0))},
      {L"C:\\a\\..\\b\\f", L"\\\\?\\C:\\b\\f"},
      {L"\\\\server\\share\\dir\\f", L"\\\\?\\UNC\\server\\share\\dir\\f"},
      {L"\\\\?\\C:\\already", L"\\\\?\\C:\\already"},
      // The last component as given: Windows would drop these dots and spaces.
      {L"report ", L"\\\\?\\" + cwd + L"report "},
      {L"x .c00", L"\\\\?\\" + cwd + L"x .c00"},
      {L"sub\\f.", L"\\\\?\\" + cwd + L"sub\\f."},
      {L"C:\\a\\..\\b\\f. .", L"\\\\?\\C:\\b\\f. ."},
      {L"C:\\a\\b\\..", L"\\\\?\\C:\\a"},
      {L"C:\\a\\.", L"\\\\?\\C:\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(long_form(c.given), c.expected) << printable(c.given);
  // Past MAX_PATH the name is resolved all the same.
  Name deep = L"C:\\" + Name(300, L'd') + L"\\f";
  // The name is 305 characters long and its folder could not exist, as a component holds at most
  // 255. That does not matter: resolving works on the text and opens nothing.
  EXPECT_EQ(long_form(deep), L"\\\\?\\" + deep);
}

TEST(ReservedDeviceNames, AreKnownWithExtensionsAndInFolders) {
  for (const wchar_t* name : {L"NUL", L"nul", L"CON", L"con.c00", L"aux.txt", L"PRN", L"dir\\COM1", L"D:\\x\\lpt9.log",
                              L"Com3", L"nul ", L"NUL:", L"C:nul", L"CONIN$", L"conout$", L"COM\u00b9", L"sub/aux"})
    EXPECT_TRUE(is_reserved_device_name(name)) << printable(name);
  for (const wchar_t* name :
       {L"nulx", L"COM10", L"console", L"f.c00", L"auxiliary.txt", L"COM", L"LPT", L"nul\\f", L"my nul", L"x.nul", L""})
    EXPECT_FALSE(is_reserved_device_name(name)) << printable(name);
  Folder folder;
  File file = create_new_file(folder / L"nul", 0666);
  EXPECT_FALSE(file);
  EXPECT_EQ(file.error(), kReservedDeviceName);
  EXPECT_EQ(open_file_for_reading(L"aux.txt").error(), static_cast<int>(kReservedDeviceName));
  EXPECT_EQ(status_of(L"CON").kind, FileStatus::Kind::unreachable);
  EXPECT_EQ(obstacle_to_replacing(folder / L"com1.c0001").kind, Obstacle::Kind::unreachable);
  EXPECT_TRUE(folder.entries().empty());
}

TEST(TemporaryNames, KeepWithinTheComponentLimitAndWholeSurrogatePairs) {
  // 256 units, a surrogate pair at 232 and 233: the pending name cuts the
  // target before the pair, never between its halves, and stays within 255.
  const Name target = Name(232, L'c') + L"\U0001F600" + Name(22, L'c');
  for (const Name& file : {target, Name(255, L'b'), Name(L"f")}) {
    Folder folder;
    PendingFile pending = create_pending_beside(folder / file, 0644);
    ASSERT_TRUE(pending) << describe_error(pending.error());
    std::vector<Name> names = folder.entries();
    ASSERT_EQ(names.size(), 1u);
    const Name& last = names[0];
    EXPECT_LE(last.size(), 255u);
    std::size_t tag = last.find(L".cleave-partial-");
    ASSERT_NE(tag, Name::npos);
    Name kept = last.substr(0, tag);
    EXPECT_FALSE(!kept.empty() && kept.back() >= 0xD800 && kept.back() <= 0xDBFF);
    if (file.size() + 16 + 6 <= 255) {
      EXPECT_EQ(kept, file);
    }
  }
}

TEST(DescribeError, IsOneLineWithoutTheSystemsFullStop) {
  // Not kIsADirectory: Wine has no text for it (see below).
  const DWORD codes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_DISK_FULL,
                         ERROR_LOCK_VIOLATION};
  for (DWORD code : codes) {
    std::string text = describe_error(static_cast<int>(code));
    // An ASSERT, because back() on an empty string is undefined.
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), '.') << text;
    EXPECT_NE(text.back(), ' ') << text;
    // Windows words its messages in the user's language, and Chinese and Japanese texts end with
    // this sign, three bytes in UTF-8.
    EXPECT_FALSE(text.ends_with("\xe3\x80\x82")) << text;  // the ideographic full stop
  }
}

// Where the system has no text, the layer gives none and the messages word
// the reason: the code, or for a folder where a file was meant (Wine has no
// text for 336) what Windows' own text says.
TEST(DescribeError, GivesNothingWhereTheSystemHasNoTextAndTheMessagesWordIt) {
  // Bit 29 is set in this code. Windows leaves such codes to applications, so the system has no
  // text for it. In decimal it is 536914893, the number expected in the message below.
  EXPECT_EQ(describe_error(0x2000ABCD), "");
  EXPECT_EQ(parts::failure(parts::Action::open, L"f", 0x2000ABCD).error, "can't open f: error 536914893");
  // The expected message is built from what this system answers, so the same test holds on
  // Windows, which has a text, and on Wine, which has none.
  const std::string directory = describe_error(static_cast<int>(kIsADirectory));
  EXPECT_EQ(parts::failure(parts::Action::create, L"d", static_cast<int>(kIsADirectory)).error,
            "can't create d: " + (directory.empty() ? "An operation is not supported on a directory" : directory));
}

TEST(CreateNew, ReplacesWhatStandsThereAndRefusesAFolder) {
  Folder folder;
  write_file(folder / L"f.c0001", "old content of someone else");
  {
    File part = create_new_file(folder / L"f.c0001", 0644);
    ASSERT_TRUE(part) << describe_error(part.error());
    write_all(part, "new");
  }
  EXPECT_EQ(read_file(folder / L"f.c0001"), "new");
  ASSERT_TRUE(CreateDirectoryW((folder / L"f.c0002").c_str(), nullptr));
  File in_the_way = create_new_file(folder / L"f.c0002", 0644);
  EXPECT_FALSE(in_the_way);
  EXPECT_EQ(in_the_way.error(), is_a_directory_error());
  File nowhere = create_new_file(folder / L"missing\\f.c0001", 0644);
  EXPECT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), static_cast<int>(ERROR_PATH_NOT_FOUND));
}

TEST(PendingFile, TakesItsNameOnlyWhenPublishedAndLeavesNothingOtherwise) {
  Folder folder;
  const Name target = folder / L"f";
  {
    PendingFile pending = create_pending_beside(target, 0644);
    ASSERT_TRUE(pending) << describe_error(pending.error());
    write_all(pending.file(), "never published");
    pending.discard();
  }
  {
    PendingFile pending = create_pending_beside(target, 0644);
    ASSERT_TRUE(pending);
    write_all(pending.file(), "dropped with the handle");
  }
  EXPECT_TRUE(folder.entries().empty());
  {
    PendingFile pending = create_pending_beside(target, 0644);
    ASSERT_TRUE(pending);
    write_all(pending.file(), "first");
    PendingFile moved = std::move(pending);  // the temporary name goes with the file
    ASSERT_EQ(moved.publish_as(target), 0) << describe_error(moved.publish_as(target));
    ASSERT_TRUE(moved.file().close());
  }
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(folder.entries(), std::vector<Name>{L"f"});
  // Published onto a name that was found free, it replaces nothing taken
  // since, and goes.
  {
    PendingFile pending = create_pending_beside(target, 0644);
    ASSERT_TRUE(pending);
    write_all(pending.file(), "too late");
    int error = pending.publish_as(target, false);
    EXPECT_TRUE(is_exists_error(error)) << describe_error(error);
  }
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(folder.entries(), std::vector<Name>{L"f"});
  // Replacing a file keeps what the system keeps with ReplaceFileW: here its
  // hidden attribute.
  ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_HIDDEN));
  {
    PendingFile pending = create_pending_beside(target, 0644);
    ASSERT_TRUE(pending);
    write_all(pending.file(), "second");
    int error = pending.publish_as(target);
    ASSERT_EQ(error, 0) << describe_error(error);
  }
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(folder.entries(), std::vector<Name>{L"f"});
  EXPECT_TRUE(GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  // Told not to replace (a split's first part), it leaves the file at the
  // name as it is and goes; to a free name it goes as ever.
  {
    PendingFile pending = create_pending_beside(target, 0644);
    ASSERT_TRUE(pending);
    write_all(pending.file(), "third");
    const int error = pending.publish_as(target, false);
    EXPECT_TRUE(is_exists_error(error)) << describe_error(error);
  }
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(folder.entries(), std::vector<Name>{L"f"});
  {
    PendingFile pending = create_pending_beside(folder / L"g", 0644);
    ASSERT_TRUE(pending);
    write_all(pending.file(), "new");
    const int error = pending.publish_as(folder / L"g", false);
    EXPECT_EQ(error, 0) << describe_error(error);
  }
  EXPECT_EQ(read_file(folder / L"g"), "new");
  ASSERT_TRUE(DeleteFileW((folder / L"g").c_str()));
  // A folder at the name: the pending file stays pending and goes.
  Name dir = folder / L"d";
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  {
    PendingFile pending = create_pending_beside(dir, 0644);
    ASSERT_TRUE(pending);
    EXPECT_NE(pending.publish_as(dir), 0);
  }
  std::vector<Name> left = folder.entries();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<Name>{L"d", L"f"}));
}

TEST(Obstacles, FolderReadOnlyAndInUseAreSeenBeforeAnyWork) {
  Folder folder;
  write_file(folder / L"plain", "x");
  write_file(folder / L"read-only", "x");
  ASSERT_TRUE(SetFileAttributesW((folder / L"read-only").c_str(), FILE_ATTRIBUTE_READONLY));
  write_file(folder / L"open", "x");
  write_file(folder / L"open-shared", "x");
  ASSERT_TRUE(CreateDirectoryW((folder / L"dir").c_str(), nullptr));
  // As an editor holds a file: reading shared, deletion not.
  HANDLE held =
      CreateFileW((folder / L"open").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // As a viewer may: everything shared, which a plain rename cannot replace.
  HANDLE shared =
      CreateFileW((folder / L"open-shared").c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  // Both handles must be open for the table to mean anything: without them "open" and
  // "open-shared" would be plain files with no obstacle.
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ASSERT_NE(shared, INVALID_HANDLE_VALUE);
  const struct {
    const wchar_t* name;
    Obstacle::Kind kind;
  } cases[] = {
      {L"absent", Obstacle::Kind::none},           {L"plain", Obstacle::Kind::none},
      {L"dir", Obstacle::Kind::directory},         {L"read-only", Obstacle::Kind::read_only},
      {L"open", Obstacle::Kind::in_use},           {L"open-shared", Obstacle::Kind::in_use},
      {L"absent\\f", Obstacle::Kind::unreachable},
  };
  // Each kind comes from one entry prepared above, except the last: in "absent\f" the folder
  // itself is missing, which is a different answer from a missing file in a folder that exists.
  for (const auto& c : cases) EXPECT_EQ(obstacle_to_replacing(folder / c.name).kind, c.kind) << printable(c.name);
  EXPECT_EQ(obstacle_to_replacing(folder / L"dir").error, is_a_directory_error());
  CloseHandle(held);
  CloseHandle(shared);
  // The same two files are free once the handles are closed, so the answers above came from the
  // handles and not from the files themselves.
  EXPECT_EQ(obstacle_to_replacing(folder / L"open").kind, Obstacle::Kind::none);
  EXPECT_EQ(obstacle_to_replacing(folder / L"open-shared").kind, Obstacle::Kind::none);
}

TEST(Lock, ExcludesAnotherRunButNotReaders) {
  Folder folder;
  const std::string content = pattern(100000);
  write_file(folder / L"f", content);
  File first = open_file_for_reading(folder / L"f");
  File second = open_file_for_reading(folder / L"f");
  ASSERT_EQ(first.try_lock(LockKind::exclusive), 0);
  for (LockKind kind : {LockKind::shared, LockKind::exclusive}) {
    int busy = second.try_lock(kind);
    EXPECT_TRUE(is_busy_error(busy)) << busy << " " << describe_error(busy);
  }
  // Every byte of the file stays readable through other handles.
  EXPECT_EQ(read_file(folder / L"f"), content);
  first.close();
  EXPECT_EQ(second.try_lock(LockKind::exclusive), 0);
}

TEST(Lock, SharedLocksGoTogetherAndKeepAnExclusiveOneOut) {
  Folder folder;
  write_file(folder / L"f", pattern(1000));
  File first = open_file_for_reading(folder / L"f");
  File second = open_file_for_reading(folder / L"f");
  File third = open_file_for_reading(folder / L"f");
  ASSERT_EQ(first.try_lock(LockKind::shared), 0);
  EXPECT_EQ(second.try_lock(LockKind::shared), 0);
  int busy = third.try_lock(LockKind::exclusive);
  EXPECT_TRUE(is_busy_error(busy)) << busy << " " << describe_error(busy);
  first.close();
  second.close();
  EXPECT_EQ(third.try_lock(LockKind::exclusive), 0);
}

TEST(Info, SizeTimeAndLengthThroughTheHandle) {
  Folder folder;
  write_file(folder / L"f", pattern(12345));
  File file = open_file_for_writing(folder / L"f");
  FileInfo info;
  ASSERT_TRUE(file.info(info));
  EXPECT_TRUE(info.regular);
  EXPECT_EQ(info.size, 12345u);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  std::int64_t now_ns =
      ((static_cast<std::int64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) - 116444736000000000) * 100;
  EXPECT_LT(std::llabs(now_ns - info.modified_ns), 120'000'000'000LL);
  ASSERT_TRUE(file.set_length(5'000'000'000ULL));
  ASSERT_TRUE(file.info(info));
  EXPECT_EQ(info.size, 5'000'000'000ULL);
  ASSERT_TRUE(file.set_length(10));
  std::uint64_t size = 0;
  ASSERT_TRUE(regular_size(file, size));
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(status_of(folder / L"f").size, 10u);
  EXPECT_EQ(status_of(folder.path()).kind, FileStatus::Kind::directory);
  EXPECT_EQ(link_status_of(folder / L"f").kind, FileStatus::Kind::regular);
  EXPECT_EQ(link_status_of(folder / L"none").kind, FileStatus::Kind::missing);
}

TEST(CopyRange, PositionedCopiesFromSeveralThreadsAtOnce) {
  Folder folder;
  const std::string content = pattern(5'000'000);
  write_file(folder / L"source", content);
  File source = open_file_for_reading(folder / L"source");
  constexpr std::uint64_t kPart = 1'300'000;
  std::vector<File> parts;
  for (int i = 0; i < 4; ++i) parts.push_back(create_new_file(folder / (L"p" + std::to_wstring(i)), 0644));
  std::vector<CopyResult> results(4);
  std::vector<std::thread> workers;
  const FileInfo info = info_of(source);
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&, i] { results[i] = copy_range(source, info, i * kPart, parts[i], 0, kPart); });
  for (auto& worker : workers) worker.join();
  for (int i = 0; i < 4; ++i) {
    parts[i].close();
    std::uint64_t expected = std::min<std::uint64_t>(kPart, content.size() - i * kPart);
    EXPECT_EQ(results[i].copied, expected) << i;
    EXPECT_EQ(results[i].stop, i < 3 ? CopyResult::Stop::limit : CopyResult::Stop::end_of_source) << i;
    EXPECT_EQ(read_file(folder / (L"p" + std::to_wstring(i))), content.substr(i * kPart, expected)) << i;
  }
  // Called alone, a copy leaves the source's position where it was; and it
  // may land in the middle of its target.
  LARGE_INTEGER start{};
  ASSERT_TRUE(SetFilePointerEx(source.handle(), start, nullptr, FILE_BEGIN));
  File joined = create_new_file(folder / L"joined", 0644);
  ASSERT_EQ(copy_range(source, info, 4'000'000, joined, 1'000'000, 2'000'000).copied, 1'000'000u);
  ASSERT_EQ(copy_range(source, info, 0, joined, 0, 1'000'000).copied, 1'000'000u);
  joined.close();
  EXPECT_EQ(read_file(folder / L"joined"), content.substr(0, 1'000'000) + content.substr(4'000'000));
  DWORD got = 0;
  char first[4];
  ASSERT_TRUE(ReadFile(source.handle(), first, 4, &got, nullptr));
  EXPECT_EQ(std::string(first, got), content.substr(0, 4));
}

TEST(CopyRange, HolesOfASparseSourceStayHolesWhereTheVolumeKeepsThem) {
  Folder folder;
  const Name source_name = folder / L"sparse";
  File source = create_new_file(source_name, 0644);
  DWORD bytes = 0, flags = 0;
  bool sparse = GetVolumeInformationByHandleW(source.handle(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
                (flags & FILE_SUPPORTS_SPARSE_FILES) &&
                DeviceIoControl(source.handle(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &bytes, nullptr);
  // 64 MiB with data only at 1 MiB and in the last 100 bytes.
  constexpr std::uint64_t kSize = 64 << 20;
  const std::string data = pattern(4096);
  ASSERT_TRUE(source.set_length(kSize));
  OVERLAPPED at{};
  at.Offset = 1 << 20;
  DWORD wrote = 0;
  ASSERT_TRUE(WriteFile(source.handle(), data.data(), 4096, &wrote, &at));
  at.Offset = static_cast<DWORD>(kSize - 100);
  ASSERT_TRUE(WriteFile(source.handle(), data.data(), 100, &wrote, &at));
  File copy = create_new_file(folder / L"copy", 0644);
  CopyResult result = copy_range(source, info_of(source), 512 << 10, copy, 0, kSize);
  EXPECT_EQ(result.stop, CopyResult::Stop::end_of_source);
  EXPECT_EQ(result.copied, kSize - (512 << 10));
  copy.close();
  source.close();
  std::string expected = read_file(source_name).substr(512 << 10);
  EXPECT_EQ(read_file(folder / L"copy") == expected, true);
  DWORD high = 0;
  DWORD low = GetCompressedFileSizeW((folder / L"copy").c_str(), &high);
  std::uint64_t on_disk = static_cast<std::uint64_t>(high) << 32 | low;
  std::printf("sparse files on this volume: %s; the copy takes %llu bytes on disk for %llu\n", sparse ? "yes" : "no",
              static_cast<unsigned long long>(on_disk), static_cast<unsigned long long>(result.copied));
  if (sparse) {
    EXPECT_LT(on_disk, 8u << 20);
  }
}

TEST(CopyBytes, FromAFileOnDiskCopiesAsCopyRangeAndMovesBothPositions) {
  Folder folder;
  const Name source_name = folder / L"sparse";
  File source = create_new_file(source_name, 0644);
  DWORD bytes = 0, flags = 0;
  bool sparse = GetVolumeInformationByHandleW(source.handle(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
                (flags & FILE_SUPPORTS_SPARSE_FILES) &&
                DeviceIoControl(source.handle(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &bytes, nullptr);
  // 32 MiB with data only in its first and its last 4 KiB.
  constexpr std::uint64_t kSize = 32 << 20;
  const std::string data = pattern(4096);
  ASSERT_TRUE(source.set_length(kSize));
  DWORD wrote = 0;
  ASSERT_TRUE(WriteFile(source.handle(), data.data(), 4096, &wrote, nullptr));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kSize - 4096);
  ASSERT_TRUE(WriteFile(source.handle(), data.data(), 4096, &wrote, &at));
  File copy = create_new_file(folder / L"copy", 0644);
  ASSERT_TRUE(WriteFile(copy.handle(), "head", 4, &wrote, nullptr));
  LARGE_INTEGER from{}, none{}, in_at{}, out_at{};
  from.QuadPart = 100;
  ASSERT_TRUE(SetFilePointerEx(source.handle(), from, nullptr, FILE_BEGIN));
  CopyResult result = copy_bytes(source, copy, kSize);
  EXPECT_EQ(result.stop, CopyResult::Stop::end_of_source);
  EXPECT_EQ(result.copied, kSize - 100);
  ASSERT_TRUE(SetFilePointerEx(source.handle(), none, &in_at, FILE_CURRENT));
  ASSERT_TRUE(SetFilePointerEx(copy.handle(), none, &out_at, FILE_CURRENT));
  EXPECT_EQ(static_cast<std::uint64_t>(in_at.QuadPart), kSize);
  EXPECT_EQ(static_cast<std::uint64_t>(out_at.QuadPart), 4 + kSize - 100);
  copy.close();
  source.close();
  EXPECT_EQ(read_file(folder / L"copy") == "head" + read_file(source_name).substr(100), true);
  DWORD high = 0;
  DWORD low = GetCompressedFileSizeW((folder / L"copy").c_str(), &high);
  std::uint64_t on_disk = static_cast<std::uint64_t>(high) << 32 | low;
  std::printf("sparse files on this volume: %s; the copy takes %llu bytes on disk for %llu\n", sparse ? "yes" : "no",
              static_cast<unsigned long long>(on_disk), static_cast<unsigned long long>(result.copied));
  if (sparse) {
    EXPECT_LT(on_disk, 8u << 20);
  }
}

TEST(OriginMark, CarriedWhereStreamsExistSkippedQuietlyElsewhere) {
  Folder folder;
  write_file(folder / L"download.c00", "part");
  const std::string mark = "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://example.org/\r\n";
  // Wine has none, and would make the stream's name a file of its own.
  DWORD flags = 0;
  bool streams =
      GetVolumeInformationW((folder.path().substr(0, 3)).c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
      (flags & FILE_NAMED_STREAMS);
  if (streams) {
    HANDLE stream = CreateFileW((folder / L"download.c00:Zone.Identifier").c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(stream, INVALID_HANDLE_VALUE);
    DWORD wrote = 0;
    WriteFile(stream, mark.data(), static_cast<DWORD>(mark.size()), &wrote, nullptr);
    CloseHandle(stream);
  }
  std::vector<Name> before = folder.entries();
  PendingFile joined = create_pending_beside(folder / L"download", 0644);
  ASSERT_TRUE(joined);
  write_all(joined.file(), "part");
  carry_origin_mark(folder / L"download.c00", joined.file());
  carry_origin_mark(folder / L"no-such-file", joined.file());
  ASSERT_EQ(joined.publish_as(folder / L"download"), 0);
  joined.file().close();
  EXPECT_EQ(read_file(folder / L"download"), "part");
  std::printf("alternate data streams on this volume: %s\n", streams ? "yes" : "no");
  if (streams) {
    EXPECT_EQ(read_file(folder / L"download:Zone.Identifier"), mark);
  } else {
    before.push_back(L"download");
    std::vector<Name> after = folder.entries();
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
  }
}

// The run's note of its parts: written and read at offsets, holes as
// zeros, in no file of the run's folder, and gone with its handle.
TEST(ScratchFile, KeepsWhatIsWrittenAtAnyOffsetAndGoesWithItsHandle) {
  Folder folder;
  Directory directory = Directory::open(folder.path());
  ASSERT_TRUE(directory);
  // Outside the block because the path is read while the file is open and checked after it has
  // closed.
  std::vector<Name> temporary_before;
  {
    File note = directory.create_scratch();
    ASSERT_TRUE(note) << note.error();
    // The far offset is 200,000,000, as an entry of eight bytes with the number 25,000,000 would
    // have. The eight bytes of value all differ, so a shifted or reversed read would show.
    const std::uint64_t distant = std::uint64_t{25000000} * 8, value = 0x1122334455667788u;
    ASSERT_TRUE(note.write_at(8, &value, sizeof value));
    ASSERT_TRUE(note.write_at(distant, &value, sizeof value));
    // Filled with ones, so that the zeros expected below must have come from the file and not from
    // an untouched buffer.
    std::uint64_t read[3] = {1, 1, 1};
    std::size_t got = 0;
    // Covers bytes 0 to 23: the slot before the first write, the written one at 8, and the start
    // of the gap up to the far one.
    ASSERT_TRUE(note.read_at(0, read, sizeof read, got));
    EXPECT_EQ(got, sizeof read);
    EXPECT_EQ(read[0], 0u);
    EXPECT_EQ(read[1], value);
    EXPECT_EQ(read[2], 0u);
    // Asks for 24 bytes where the file has 8 left. This succeeds with fewer bytes in got, so a
    // caller has to look at got and not only at the result.
    ASSERT_TRUE(note.read_at(distant, read, sizeof read, got));
    EXPECT_EQ(got, sizeof value);  // the end of what was written
    EXPECT_EQ(read[0], value);
    EXPECT_TRUE(folder.entries().empty());
    wchar_t path[MAX_PATH + 1] = {};
    // Asked through the handle, as the test is not told the name. It has to happen here, since a
    // closed handle no longer has a path.
    ASSERT_NE(GetFinalPathNameByHandleW(note.handle(), path, MAX_PATH, 0), 0u);
    temporary_before.push_back(path);
  }
  // Closed: the name it had in the temporary folder is gone.
  EXPECT_EQ(GetFileAttributesW(temporary_before[0].c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(FolderCase, TheFolderIsAskedAndAnswersAsItCan) {
  Folder folder;
  FolderCase answer = Directory::open(folder.path()).folder_case();
  // Indexed by the value of FolderCase below, so the texts have to stand in the order of its
  // enumerators.
  static const char* const kAnswers[] = {"yes", "no", "not known"};
  std::printf("this folder tells names apart by case: %s\n", kAnswers[static_cast<int>(answer)]);
  // The answer differs between systems, so it is printed and not checked. What must hold
  // everywhere is that a closing backslash does not change it.
  EXPECT_EQ(Directory::open(folder.path() + L"\\").folder_case(), answer);
  EXPECT_EQ(Directory::open(folder / L"missing").folder_case(), FolderCase::unknown);  // no answer
  // The last argument says whether the folder tells case apart: with true the two names are
  // different files, with false they are the same one.
  EXPECT_TRUE(names_match(L"F.C0001", L"f.c0001", false));
  EXPECT_FALSE(names_match(L"F.C0001", L"f.c0001", true));
  EXPECT_TRUE(names_match(L"f.c0001", L"f.c0001", true));
}

TEST(OpenInFolder, FindsNamesInTheFolderHeldWhereverItMoves) {
  Folder folder;
  Name held = folder / L"held";
  ASSERT_TRUE(CreateDirectoryW(held.c_str(), nullptr));
  // Shared in full here, so that the test can move it.
  HANDLE dir = CreateFileW(held.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(dir, INVALID_HANDLE_VALUE);
  DWORD error = 0;
  // The name ends in a space, which CreateFileW would drop from an ordinary path. It is read back
  // below with the space, and a file made as "report" would not be found.
  HANDLE made = open_in_folder(dir, L"report ", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, error);
  ASSERT_NE(made, INVALID_HANDLE_VALUE) << error;
  DWORD wrote = 0;
  ASSERT_TRUE(WriteFile(made, "abc", 3, &wrote, nullptr));
  CloseHandle(made);
  EXPECT_EQ(read_file(held + L"\\report "), "abc");  // the space kept
  // A second CREATE_NEW must meet the file just made under exactly this name, which shows that
  // making and looking up treat the space alike.
  EXPECT_EQ(open_in_folder(dir, L"report ", GENERIC_WRITE, 0, CREATE_NEW, 0, error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(open_in_folder(dir, L"none", GENERIC_READ, kShareAllForTests, OPEN_EXISTING, 0, error),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // None of these is a plain name: empty, the folder itself, its parent, two with a separator and
  // one with a colon. All get the same error, so a name cannot lead out of the folder that is
  // held.
  for (const wchar_t* bad : {L"", L".", L"..", L"..\\x", L"sub/x", L"C:x"}) {
    EXPECT_EQ(open_in_folder(dir, bad, GENERIC_READ, kShareAllForTests, OPEN_EXISTING, 0, error), INVALID_HANDLE_VALUE)
        << printable(bad);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_NAME)) << printable(bad);
  }
  // Moved away, and another folder put at its path: the handle's folder is
  // the one written to.
  // Wine refuses, now and then, to move a folder in which a file was just
  // closed, as if the handle were still open: a few tries, a moment apart.
  bool moved = false;
  // At most 20 tries with 50 ms between them, so about a second before the test gives up.
  for (int attempt = 0; attempt < 20 && !moved; ++attempt) {
    moved = MoveFileW(held.c_str(), (folder / L"moved").c_str());
    if (!moved) Sleep(50);
  }
  ASSERT_TRUE(moved) << GetLastError();
  // A path lookup would now find this new folder. If open_in_folder went by the path, f would land
  // here, which the two checks below tell apart.
  ASSERT_TRUE(CreateDirectoryW(held.c_str(), nullptr));
  made = open_in_folder(dir, L"f", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, error);
  ASSERT_NE(made, INVALID_HANDLE_VALUE) << error;
  CloseHandle(made);
  EXPECT_EQ(status_of(folder / L"moved\\f").kind, FileStatus::Kind::regular);
  EXPECT_EQ(status_of(held + L"\\f").kind, FileStatus::Kind::missing);
  // A folder opens only with backup semantics, as with CreateFileW.
  ASSERT_TRUE(CreateDirectoryW((folder / L"moved\\sub").c_str(), nullptr));
  HANDLE sub = open_in_folder(dir, L"sub", FILE_READ_ATTRIBUTES, kShareAllForTests, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, error);
  EXPECT_NE(sub, INVALID_HANDLE_VALUE) << error;
  CloseHandle(sub);
  EXPECT_EQ(open_in_folder(dir, L"sub", GENERIC_READ, kShareAllForTests, OPEN_EXISTING, 0, error),
            INVALID_HANDLE_VALUE);
  CloseHandle(dir);
}

// A viewer that only reads a file's attributes shares everything: a
// removal frees the name at once all the same, so a new file can take it,
// and what the viewer still holds goes with its handle. A removal the
// system refuses (a read-only file) leaves the file under its name.
TEST(Remove, FreesTheNameAtOnceThoughAViewerHoldsTheFile) {
  Folder folder;
  write_file(folder / L"f.c0001", "old");
  HANDLE viewer = CreateFileW((folder / L"f.c0001").c_str(), FILE_READ_ATTRIBUTES, kShareAllForTests, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
  Directory directory = Directory::open(folder.path());
  ASSERT_EQ(directory.remove(L"f.c0001"), 0);
  File part = directory.create_new(L"f.c0001", 0644);
  ASSERT_TRUE(part) << describe_error(part.error());
  write_all(part, "new");
  part.close();
  // Where POSIX deletion is not offered (Wine), the old file waits under a
  // hidden name of its own until the viewer lets go.
  for (const Name& entry : folder.entries()) {
    if (entry == L"f.c0001") continue;
    EXPECT_TRUE(entry.starts_with(L".cleave-removed-")) << printable(entry);
    EXPECT_TRUE(GetFileAttributesW((folder / entry).c_str()) & FILE_ATTRIBUTE_HIDDEN) << printable(entry);
  }
  CloseHandle(viewer);
  EXPECT_EQ(folder.entries(), std::vector<Name>{L"f.c0001"});
  EXPECT_EQ(read_file(folder / L"f.c0001"), "new");

  write_file(folder / L"kept", "kept");
  ASSERT_TRUE(SetFileAttributesW((folder / L"kept").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_NE(directory.remove(L"kept"), 0);
  std::vector<Name> entries = folder.entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<Name>{L"f.c0001", L"kept"}));
  EXPECT_EQ(read_file(folder / L"kept"), "kept");
}

TEST(FolderCheck, ProbesWithoutLeavingAnything) {
  Folder folder;
  EXPECT_EQ(check_folder_writable(folder / L"f"), 0);
  // An empty listing here means that whatever the check does to find out, it cleans up after
  // itself.
  EXPECT_TRUE(folder.entries().empty());
  EXPECT_NE(check_folder_writable(folder / L"missing\\f"), 0);
}

TEST(ListDirectory, ReadsFoldersPastMaxPath) {
  Folder folder;
  Name deep = folder.path();
  for (int i = 0; i < 4; ++i) {
    deep += L"\\" + Name(80, static_cast<wchar_t>(L'a' + i));
    ASSERT_TRUE(CreateDirectoryW(long_form(deep).c_str(), nullptr));
  }
  ASSERT_GT(deep.size(), static_cast<std::size_t>(MAX_PATH));
  File file = create_new_file(deep + L"\\f.c00", 0644);
  ASSERT_TRUE(file) << describe_error(file.error());
  file.close();
  std::vector<Name> seen;
  ASSERT_EQ(list_directory(deep + L"\\", [&](const Name& name) { seen.push_back(name); }), 0);
  EXPECT_NE(std::find(seen.begin(), seen.end(), L"f.c00"), seen.end());
  EXPECT_EQ(remove_name(deep + L"\\f.c00"), 0);
  for (int i = 0; i < 4; ++i) {
    RemoveDirectoryW(long_form(deep).c_str());
    deep.resize(deep.rfind(L'\\'));
  }
}

// Decisions from answers that Wine never gives: each fed every answer.
TEST(Decisions, TheFallbackRenameOnlyWhereTheRenameWithPosixSemanticsIsNotOffered) {
  // These four say that the system or the volume does not know the request, so the plain rename is
  // worth trying. The codes in the second list, success among them, are answers to a request that
  // was understood, and there the fallback must stay out.
  for (DWORD error : std::initializer_list<DWORD>{ERROR_INVALID_PARAMETER, ERROR_INVALID_FUNCTION, ERROR_NOT_SUPPORTED,
                                                  ERROR_CALL_NOT_IMPLEMENTED})
    EXPECT_TRUE(rename_ex_not_offered(error)) << error;
  for (DWORD error :
       std::initializer_list<DWORD>{ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_DISK_FULL, ERROR_FILE_NOT_FOUND,
                                    ERROR_NOT_SAME_DEVICE, ERROR_DIRECTORY, ERROR_SUCCESS})
    EXPECT_FALSE(rename_ex_not_offered(error)) << error;
}

TEST(Decisions, AFolderIsCaseSensitiveOnlyWhenItSaysSoAndUnknownWhenItCannotSay) {
  // The first argument says whether the folder answered at all, and without an answer the flags
  // count for nothing. Of the flags only the lowest bit decides: 0x3 is sensitive and 0x2 is not.
  EXPECT_EQ(folder_case_answered(true, 0x1), FolderCase::sensitive);
  EXPECT_EQ(folder_case_answered(true, 0x3), FolderCase::sensitive);
  EXPECT_EQ(folder_case_answered(true, 0), FolderCase::blind);
  EXPECT_EQ(folder_case_answered(true, 0x2), FolderCase::blind);
  EXPECT_EQ(folder_case_answered(false, 0x1), FolderCase::unknown);
  EXPECT_EQ(folder_case_answered(false, 0), FolderCase::unknown);
}

TEST(Decisions, EncryptionAndCompressionOfTheReplacedFileAreCarried) {
  // Where both are set encryption wins, since NTFS does not compress an encrypted file. Encryption
  // is asked for when the file is made, compression through a field of its own.
  // INVALID_FILE_ATTRIBUTES has all bits set and would pass for an encrypted file if it were not
  // recognised first.
  const struct {
    DWORD replaced;
    DWORD create;
    bool compress;
  } cases[] = {
      {FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_NORMAL, false},
      {FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ENCRYPTED, false},
      {FILE_ATTRIBUTE_COMPRESSED, FILE_ATTRIBUTE_NORMAL, true},
      {FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_NORMAL, true},
      {FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_COMPRESSED, FILE_ATTRIBUTE_ENCRYPTED, false},
      // What stands there is no file whose storage is carried.
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ENCRYPTED, FILE_ATTRIBUTE_NORMAL, false},
      {FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_COMPRESSED, FILE_ATTRIBUTE_NORMAL, false},
      {INVALID_FILE_ATTRIBUTES, FILE_ATTRIBUTE_NORMAL, false},
  };
  for (const auto& c : cases) {
    CarriedStorage carried = storage_to_carry(c.replaced);
    EXPECT_EQ(carried.create_attributes, c.create) << c.replaced;
    EXPECT_EQ(carried.compress, c.compress) << c.replaced;
  }
}

// What a new part or joined file is stored as, for every answer a volume
// gives: what it is made from is the source of a split, or the parts of a
// join that carry_storage has seen (any of them encrypted: every part, or
// only some).
TEST(Decisions, ANewFileIsEncryptedWhereWhatItIsMadeFromIsAndRefusedWhereTheVolumeCannot) {
  constexpr DWORD kNtfs = FILE_SUPPORTS_ENCRYPTION | FILE_FILE_COMPRESSION | FILE_PERSISTENT_ACLS;
  constexpr DWORD kNtfsWithoutEfs = FILE_FILE_COMPRESSION | FILE_PERSISTENT_ACLS;  // a server turned EFS off
  constexpr DWORD kFat = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;         // FAT32, exFAT, Wine
  const struct {
    bool encrypted, compressed;
    DWORD volume;
    NewFileStorage storage;
  } cases[] = {
      {false, false, kNtfs, NewFileStorage::plain},
      {false, false, kFat, NewFileStorage::plain},
      {true, false, kNtfs, NewFileStorage::encrypted},
      {true, false, kNtfsWithoutEfs, NewFileStorage::refused},
      {true, false, kFat, NewFileStorage::refused},
      // An encrypted file is never compressed too, on any volume.
      {true, true, kNtfs, NewFileStorage::encrypted},
      {true, true, kFat, NewFileStorage::refused},
      {false, true, kNtfs, NewFileStorage::compressed},
      {false, true, kNtfsWithoutEfs, NewFileStorage::compressed},
      // Compression the volume lacks is only left out.
      {false, true, kFat, NewFileStorage::plain},
      {false, false, ~DWORD{0}, NewFileStorage::plain},  // a volume that could not be asked is tried
      {true, false, ~DWORD{0}, NewFileStorage::encrypted},
  };
  for (const auto& c : cases)
    EXPECT_EQ(storage_of_new_file(c.encrypted, c.compressed, c.volume), c.storage)
        << c.encrypted << c.compressed << " " << c.volume;
}

TEST(Decisions, OneWriterOnFatExfatAndRemoteVolumes) {
  const struct {
    const wchar_t* file_system;
    bool remote;
    unsigned writers;
  } cases[] = {
      {L"NTFS", false, 0},  {L"ReFS", false, 0}, {L"FAT", false, 1}, {L"FAT32", false, 1}, {L"exFAT", false, 1},
      {L"fat32", false, 1}, {L"NTFS", true, 1},  {L"", true, 1},     {L"", false, 0},      {L"FAT64", false, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(writers_for_volume(c.file_system, c.remote), c.writers) << printable(c.file_system) << c.remote;
}

// carry_storage against the volume Wine gives (which says it can neither
// encrypt nor compress): an encrypted source is refused before any file is
// made, a compressed one gives plain files, and a plain file made for an
// encrypted one is told apart.
TEST(Storage, AVolumeThatCannotEncryptRefusesWhatMustBeEncrypted) {
  Folder folder;
  DWORD flags = 0;
  HANDLE handle = CreateFileW(folder.path().c_str(), FILE_READ_ATTRIBUTES, kShareAllForTests, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
  CloseHandle(handle);
  if (flags & FILE_SUPPORTS_ENCRYPTION) GTEST_SKIP() << "this volume encrypts";
  const std::string plain{kNoList, 0}, encrypted{kNoList, kEncrypted}, compressed{kNoList, kCompressed};
  Directory directory = Directory::open(folder.path());
  EXPECT_EQ(directory.carry_storage(""), 0);  // a file that carries nothing
  EXPECT_EQ(directory.carry_storage(plain), 0);
  EXPECT_EQ(directory.carry_storage(compressed), 0);
  EXPECT_EQ(directory.carry_storage(encrypted), kCannotEncrypt);
  // Nothing changed by the refusal: a file made now is made, plainly.
  File made = directory.create_exclusive(L"f.c00", 0644);
  ASSERT_TRUE(made) << made.error();
  write_all(made, "bytes");
  EXPECT_EQ(GetFileAttributesW((folder / L"f.c00").c_str()) & FILE_ATTRIBUTE_ENCRYPTED, 0u);
  EXPECT_TRUE(made.stored_like(plain));
  EXPECT_TRUE(made.stored_like(compressed));
  EXPECT_FALSE(made.stored_like(encrypted));
  EXPECT_EQ(made.error(), kEncryptedAmongPlain);
  // A file whose creation was meant to encrypt it and did not is refused
  // before its first byte, with the system's reason.
  File other = directory.create_exclusive(L"f.c0001", 0644);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other.set_access_list(encrypted));
  EXPECT_EQ(other.error(), static_cast<int>(ERROR_ENCRYPTION_FAILED));
  EXPECT_TRUE(other.set_access_list(compressed));
}

// What a removal gives back: a file's clusters, only where the name is its
// only one.
TEST(Status, GivesTheSpaceAFileHoldsAndItsCountOfNames) {
  Folder folder;
  write_file(folder / L"f.c0001", pattern(100000));
  FileStatus one = link_status_of(folder / L"f.c0001");
  ASSERT_EQ(one.kind, FileStatus::Kind::regular);
  EXPECT_NE(one.allocated, FileStatus::kNotKnown);
  EXPECT_GE(one.allocated, 100000u);
  EXPECT_EQ(one.links, 1u);
  ASSERT_TRUE(CreateHardLinkW((folder / L"other").c_str(), (folder / L"f.c0001").c_str(), nullptr));
  EXPECT_EQ(link_status_of(folder / L"f.c0001").links, 2u);
}

TEST(Decisions, ANameIsAnotherFilesShortNameOnlyWhenItHasTheShapeAndTheLongNameDiffers) {
  for (const wchar_t* name : {L"ABCDEF~1.C00", L"base~2.c00", L"F.C00", L"f", L"ABCDEFGH.TXT", L"a~1"})
    EXPECT_TRUE(may_be_short_name(name)) << printable(name);
  for (const wchar_t* name : {L"f.c0001", L"abcdefghi.c00", L"a.b.c", L".c00x", L"", L".hidden", L"ABCDEF~1.C0001",
                              L"report.", L"report ", L"a b.c"})
    EXPECT_FALSE(may_be_short_name(name)) << printable(name);
  const struct {
    const wchar_t *asked, *found;
    bool other;
  } cases[] = {
      {L"ABCDEF~1.C00", L"abcdefghij.c0001", true},
      {L"BASE~1.c00", L"base name.c00", true},
      {L"F.C00", L"f.c00", false},  // the same name, in other capitals
      {L"f.c00", L"f.c00", false},
      {L"\u00c9T\u00c9.c00", L"\u00e9t\u00e9.c00", false},
      {L"f.c00", L"", false},  // no name given back: nothing to compare
  };
  for (const auto& c : cases) EXPECT_EQ(opened_by_short_name(c.asked, c.found), c.other) << printable(c.asked);
}

TEST(Decisions, AnAccessListIsCarriedWhereItsOwnerSetItAndOnlyThat) {
  constexpr SECURITY_DESCRIPTOR_CONTROL kPresent = SE_DACL_PRESENT, kProtected = SE_DACL_PROTECTED,
                                        kInherits = SE_DACL_AUTO_INHERITED;
  const struct {
    SECURITY_DESCRIPTOR_CONTROL control;
    bool has_list;
    DWORD own_entries;
    CarriedList carried;
  } cases[] = {
      {kPresent | kProtected, true, 1, CarriedList::whole},  // shut off from the folder's
      {kPresent | kProtected | kInherits, true, 0, CarriedList::whole},
      {kPresent | kInherits, true, 2, CarriedList::own_entries},  // a deny or a grant of its own
      {kPresent | kInherits, true, 0, CarriedList::none},         // all from the folder
      {kPresent, true, 3, CarriedList::none},                     // made up from POSIX modes (Wine, shares)
      {kProtected, true, 1, CarriedList::none},                   // no list present
      {kPresent | kProtected, false, 0, CarriedList::none},       // a null list: everyone in
  };
  for (const auto& c : cases)
    EXPECT_EQ(access_list_to_carry(c.control, c.has_list, c.own_entries), c.carried) << c.control << " " << c.own_entries;
}

TEST(Decisions, ALinkIsTheUsersOwnOnlyWhenOwnedByTheUserOrTheOwnerItsTokenGives) {
  auto sid = [](WELL_KNOWN_SID_TYPE type) {
    std::vector<std::uint64_t> storage(SECURITY_MAX_SID_SIZE / sizeof(std::uint64_t) + 1, 0);
    DWORD size = SECURITY_MAX_SID_SIZE;
    EXPECT_TRUE(CreateWellKnownSid(type, nullptr, storage.data(), &size));
    return storage;
  };
  auto user = sid(WinAuthenticatedUserSid), admins = sid(WinBuiltinAdministratorsSid), system = sid(WinLocalSystemSid);
  EXPECT_TRUE(link_is_own(user.data(), user.data(), user.data()));
  EXPECT_TRUE(link_is_own(admins.data(), user.data(), admins.data()));  // an elevated administrator's link
  EXPECT_FALSE(link_is_own(admins.data(), user.data(), user.data()));
  EXPECT_FALSE(link_is_own(system.data(), user.data(), admins.data()));
  EXPECT_FALSE(link_is_own(nullptr, user.data(), user.data()));  // no owner read
  EXPECT_FALSE(link_is_own(system.data(), nullptr, nullptr));
}

TEST(Decisions, OnlyAWindowOfItsOwnWaitsAfterTheUsageLine) {
  // The argument is the number of processes attached to the console. With exactly one the window
  // closes when this process ends, and the text in it would be gone before it was read.
  EXPECT_TRUE(console_is_own_window(1));   // a double-click: Windows opened it for this process
  EXPECT_FALSE(console_is_own_window(0));  // no console: pipes, a service, Wine's tests
  EXPECT_FALSE(console_is_own_window(2));  // a command prompt's window, shared
  EXPECT_FALSE(console_is_own_window(5));
}

// Keeps what the helper holds until the test closes its standard input.
void wait_for_end_of_input() {
  char byte;
  while (std::fread(&byte, 1, 1, stdin) == 1) {
  }
}

// The helper commands, for tests that need a second Windows process.
// sharing: the letters r, w and d for what the holder shares (reading,
// writing, deletion), "-" for nothing.
int hold(const Name& name, const Name& sharing) {
  DWORD share = 0;
  for (wchar_t c : sharing)
    share |= c == L'r' ? FILE_SHARE_READ : c == L'w' ? FILE_SHARE_WRITE : c == L'd' ? FILE_SHARE_DELETE : 0;
  HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 2;
  std::printf("held\n");
  std::fflush(stdout);
  wait_for_end_of_input();
  CloseHandle(handle);
  return 0;
}

int peek(const Name& name) {
  HANDLE handle = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAllForTests, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 2;
  std::printf("held\n");
  std::fflush(stdout);
  wait_for_end_of_input();
  CloseHandle(handle);
  return 0;
}

int lock_range(const Name& name, std::uint64_t offset, std::uint64_t length) {
  HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAllForTests, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 2;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, static_cast<DWORD>(length),
                  static_cast<DWORD>(length >> 32), &at))
    return 3;
  std::printf("locked\n");
  std::fflush(stdout);
  wait_for_end_of_input();
  CloseHandle(handle);
  return 0;
}

int print_short_name(const Name& name) {
  wchar_t short_path[32768];
  DWORD length = GetShortPathNameW(name.c_str(), short_path, 32768);
  if (length == 0 || length >= 32768) return 2;
  Name path(short_path, length);
  std::printf("%s\n", printable(path.substr(path.find_last_of(L'\\') + 1)).c_str());
  return 0;
}

int move(const Name& from, const Name& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), 0))
    std::printf("moved\n");
  else
    std::printf("refused %lu\n", GetLastError());
  return 0;
}

int print_obstacle(const Name& name) {
  // In the order of the enumerators of Obstacle::Kind, whose value is the index. The end-to-end
  // tests read these words.
  static const char* const kKinds[] = {"none", "directory", "read-only", "in use", "unreachable"};
  std::printf("%s\n", kKinds[static_cast<int>(obstacle_to_replacing(name).kind)]);
  return 0;
}

// Splits source into parts of part_size with copy_range on workers threads,
// as a split would, and prints the time taken: to compare thread counts
// under Wine or on Windows, side by side in one run.
int time_parts(const Name& source_name, std::uint64_t part_size, unsigned workers) {
  File source = open_file_for_reading(source_name);
  std::uint64_t size = 0;
  if (!source || !regular_size(source, size) || part_size == 0 || workers == 0) return 2;
  std::uint64_t parts = (size + part_size - 1) / part_size;
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  std::atomic<std::uint64_t> next{0};
  std::vector<std::thread> threads;
  const FileInfo info = info_of(source);
  for (unsigned w = 0; w < workers; ++w)
    threads.emplace_back([&] {
      for (std::uint64_t index; (index = next++) < parts;) {
        File part = create_new_file(source_name + L".t" + std::to_wstring(index), 0644);
        copy_range(source, info, index * part_size, part, 0, part_size);
      }
    });
  for (auto& thread : threads) thread.join();
  QueryPerformanceCounter(&end);
  for (std::uint64_t index = 0; index < parts; ++index) remove_name(source_name + L".t" + std::to_wstring(index));
  std::printf("%u worker(s): %.3f s\n", workers,
              static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart));
  return 0;
}

// Makes a pending file in folder, says so, waits for a line on standard
// input (in which the test moves the folder away and puts another at its
// path), then publishes it as "f" and prints the result.
int publish_after_move(const Name& folder_path) {
  Directory folder = Directory::open(folder_path);
  std::printf("open\n");
  std::fflush(stdout);
  char byte;
  while (std::fread(&byte, 1, 1, stdin) == 1 && byte != '\n') {
  }
  PendingFile pending = folder.create_pending(L"f", 0644);
  if (!pending) {
    std::printf("created: %d\n", pending.error());
    return 2;
  }
  write_all(pending.file(), "joined");
  std::printf("published: %d\n", pending.publish_as(L"f"));
  return 0;
}

int stay_pending(const Name& target) {
  PendingFile file = create_pending_beside(target, 0644);
  if (!file) return 2;
  write_all(file.file(), pattern(1 << 20));
  std::printf("pending\n");
  std::fflush(stdout);
  for (;;) Sleep(INFINITE);
}

}  // namespace
}  // namespace platform

int wmain(int argc, wchar_t** argv) {
  if ((argc == 3 || argc == 4) && argv[1] == std::wstring(L"hold"))
    return platform::hold(argv[2], argc == 4 ? argv[3] : L"r");
  if (argc == 3 && argv[1] == std::wstring(L"pending")) return platform::stay_pending(argv[2]);
  if (argc == 3 && argv[1] == std::wstring(L"peek")) return platform::peek(argv[2]);
  if (argc == 3 && argv[1] == std::wstring(L"short-name")) return platform::print_short_name(argv[2]);
  if (argc == 4 && argv[1] == std::wstring(L"move")) return platform::move(argv[2], argv[3]);
  if (argc == 5 && argv[1] == std::wstring(L"lock"))
    return platform::lock_range(argv[2], std::wcstoull(argv[3], nullptr, 10), std::wcstoull(argv[4], nullptr, 10));
  if (argc == 3 && argv[1] == std::wstring(L"publish-after-move")) return platform::publish_after_move(argv[2]);
  if (argc == 3 && argv[1] == std::wstring(L"obstacle")) return platform::print_obstacle(argv[2]);
  if (argc == 5 && argv[1] == std::wstring(L"time-parts"))
    return platform::time_parts(argv[2], std::wcstoull(argv[3], nullptr, 10),
                                static_cast<unsigned>(std::wcstoul(argv[4], nullptr, 10)));
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
