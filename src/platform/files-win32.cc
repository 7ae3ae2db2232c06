#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <winternl.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <limits>
#include <vector>

#include "platform/decisions-win32.h"
#include "platform/fault_plan.h"
#include "platform/files.h"
#include "platform/open_in_folder-win32.h"
#include "platform/origin_mark.h"
#include "platform/paths-win32.h"
#include "platform/pending_publish.h"

namespace platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows counts 100 ns ticks from 1601, this tool nanoseconds from 1970.
constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000;

bool is_missing_code(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// The volume and the file's index on it: what POSIX calls device and inode.
void identity_of(HANDLE handle, std::uint64_t& device, std::uint64_t& inode) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return;
  device = info.dwVolumeSerialNumber;
  inode = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
}

// A name to open: its full path and, where its folder is held open, the
// folder's handle and the plain entry in it, which are what is used then.
struct At {
  Name path;
  HANDLE folder = INVALID_HANDLE_VALUE;
  Name entry;
};

// The name opened under the held folder's handle (NtCreateFile with the
// folder as root), so that it is found in that folder wherever the folder
// has moved; else CreateFileW on its long form.
HANDLE open_plainly(const At& at, DWORD access, DWORD share, DWORD creation, DWORD flags, DWORD& error) {
  if (at.folder != INVALID_HANDLE_VALUE && !at.entry.empty())
    return open_in_folder(at.folder, at.entry, access, share, creation, flags, error);
  HANDLE handle = CreateFileW(long_form(at.path).c_str(), access, share, nullptr, creation, flags, nullptr);
  error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  return handle;
}

// The last component of the name the open file has on its volume: its
// long name. Empty where the system gives none.
Name long_name_of(HANDLE handle) {
  std::vector<std::uint64_t> storage((sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t)) / sizeof(std::uint64_t) + 1);
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(storage.data());
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, info, static_cast<DWORD>(storage.size() * 8))) return {};
  NameView name(info->FileName, info->FileNameLength / sizeof(wchar_t));
  const std::size_t slash = name.find_last_of(L'\\');
  return Name(slash == NameView::npos ? name : name.substr(slash + 1));
}

// What open_plainly() opens, with two names refused first: a reserved
// device name, before the system turns it into the device, and a name
// that reaches an existing file only as that file's 8.3 short name
// ("ABCDEF~1.C00" for "abcdefghij.c0001"), which would make another file
// the one read, replaced or removed. The name is checked on the entry
// itself, a link not followed, just before the open.
HANDLE open_name(const At& at, DWORD access, DWORD share, DWORD creation, DWORD flags, DWORD& error) {
  if (is_reserved_device_name(at.path)) {
    error = kReservedDeviceName;
    return INVALID_HANDLE_VALUE;
  }
  const std::size_t slash = at.path.find_last_of(L'\\');
  const NameView asked = !at.entry.empty() ? NameView(at.entry)
                         : slash == Name::npos ? NameView(at.path)
                                               : NameView(at.path).substr(slash + 1);
  if (creation != CREATE_NEW && may_be_short_name(asked)) {
    DWORD ignored = 0;
    HANDLE entry = open_plainly(at, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, ignored);
    if (entry != INVALID_HANDLE_VALUE) {
      const bool other = opened_by_short_name(asked, long_name_of(entry));
      CloseHandle(entry);
      if (other) {
        error = static_cast<DWORD>(kShortNameOfAnother);
        return INVALID_HANDLE_VALUE;
      }
    }
  }
  return open_plainly(at, access, share, creation, flags, error);
}

// What a name itself is, a link not followed.
struct Entry {
  DWORD error = 0;
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
  std::uint64_t size = 0;
  std::uint64_t allocated = FileStatus::kNotKnown;
  std::uint64_t links = 1;
  std::uint64_t device = 0, inode = 0;
};

Entry look_at(const At& name) {
  Entry entry;
  // No read or write access: a file that another program holds open
  // without sharing can still be looked at.
  HANDLE handle = open_name(name, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, entry.error);
  if (handle == INVALID_HANDLE_VALUE) return entry;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_STANDARD_INFO standard{};
  if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    entry.attributes = tag.FileAttributes;
    entry.reparse_tag = tag.ReparseTag;
  } else {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info))
      entry.attributes = info.dwFileAttributes;
    else
      entry.error = GetLastError();
  }
  if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
    entry.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    // What a removal gives back: its clusters, where it is the file's only name.
    entry.allocated = static_cast<std::uint64_t>(std::max<LONGLONG>(standard.AllocationSize.QuadPart, 0));
    entry.links = standard.NumberOfLinks;
  }
  identity_of(handle, entry.device, entry.inode);
  CloseHandle(handle);
  return entry;
}

// A symbolic link or a junction; other reparse points (cloud files,
// deduplicated files) are files like any other.
bool is_link(const Entry& entry) {
  return (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(entry.reparse_tag);
}

bool is_folder(const Entry& entry) { return (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_link(entry); }

bool set_delete_disposition(HANDLE handle, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

DWORD rename_by_handle(HANDLE handle, const At& at, bool replace = true);

// A name of the folder of at that nobody else uses, for a file on its way
// out: hidden (a leading dot, and the attribute where it can be set).
At hidden_name_beside(const At& at) {
  static std::atomic<unsigned> count{0};
  const Name entry = L".cleave-removed-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                     std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++count);
  const std::size_t slash = at.path.find_last_of(L'\\');
  return {(slash == Name::npos ? Name() : at.path.substr(0, slash + 1)) + entry, at.folder,
          at.folder != INVALID_HANDLE_VALUE && !at.entry.empty() ? entry : Name()};
}

// Deletes the open file so that its name is free at once, even while a
// program holds the file open with full sharing (a viewer, an indexer, a
// sync client reading its attributes): with the classic disposition the
// name would stay, delete-pending, until the last handle closes, and a new
// file could not take it. POSIX semantics where the system and the volume
// offer them; else the file is first renamed to a hidden name of its own,
// and only then given the disposition, so that either the name is free or
// nothing changed.
DWORD delete_freeing_name(HANDLE handle, const At& at) {
  struct {
    DWORD flags;
  } ex{kDispositionDelete | kDispositionPosixSemantics};
  if (SetFileInformationByHandle(handle, kFileDispositionInfoEx, &ex, sizeof ex)) return 0;
  if (DWORD error = GetLastError(); !delete_ex_not_offered(error)) return error;
  At hidden;
  DWORD error = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < 8 && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS); ++attempt) {
    hidden = hidden_name_beside(at);
    error = rename_by_handle(handle, hidden, false);
  }
  if (error != 0) return error;
  if (HANDLE attributes = ReOpenFile(handle, FILE_WRITE_ATTRIBUTES, kShareAll, FILE_FLAG_OPEN_REPARSE_POINT);
      attributes != INVALID_HANDLE_VALUE) {
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(attributes, FileBasicInfo, &basic, sizeof basic)) {
      basic.FileAttributes |= FILE_ATTRIBUTE_HIDDEN;
      SetFileInformationByHandle(attributes, FileBasicInfo, &basic, sizeof basic);
    }
    CloseHandle(attributes);
  }
  if (set_delete_disposition(handle, true)) return 0;
  error = GetLastError();
  // Back to its name: a removal that fails leaves the file as it was.
  rename_by_handle(handle, at, false);
  return error;
}

// Removes the file or link at path (a link itself, never what it points to),
// freeing its name at once; a folder is not removed. Returns 0 or the reason.
DWORD remove_entry(const At& at) {
  DWORD error = 0;
  HANDLE handle = open_name(at, DELETE | FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, error);
  if (handle == INVALID_HANDLE_VALUE) {
    if (error != ERROR_FILE_NOT_FOUND) return error;
    // Gone already, or a link that leads nowhere, which Wine cannot open.
    if (DeleteFileW(at.path.c_str())) return 0;
    error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? 0 : error;
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  Entry entry;
  if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    entry.attributes = tag.FileAttributes;
    entry.reparse_tag = tag.ReparseTag;
  }
  error = is_folder(entry) ? kIsADirectory : delete_freeing_name(handle, at);
  CloseHandle(handle);
  return error;
}

// Renames the open file to path, replacing a file or link of that name
// (unless replace is false: then a name taken makes it fail).
// With POSIX semantics where the system and the volume offer them, so that a
// file another program holds open with full sharing is replaced too (its
// handles keep the old content); the plain rename elsewhere, which such a
// holder makes fail, and which the check for holders before any work covers.
// Where the folder is held, the new name is its plain entry under the
// folder's handle, so that the file keeps to that folder wherever it moved.
DWORD rename_by_handle(HANDLE handle, const At& at, bool replace) {
  if (at.folder != INVALID_HANDLE_VALUE && !at.entry.empty())
    return rename_in_folder(handle, at.folder, at.entry, replace);
  const Name& path = at.path;
  // FILE_RENAME_INFO ends in the name; the system reads it up to a NUL.
  std::size_t bytes = sizeof(FILE_RENAME_INFO) + (path.size() + 1) * sizeof(wchar_t);
  std::vector<std::uint64_t> storage(bytes / sizeof(std::uint64_t) + 1, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(path.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
  // The flags share the first field with ReplaceIfExists, which older
  // headers declare alone: a DWORD there fits either layout.
  if (replace) {
    const DWORD flags = kRenameReplaceIfExists | kRenamePosixSemantics;
    std::memcpy(storage.data(), &flags, sizeof flags);
    if (SetFileInformationByHandle(handle, kFileRenameInfoEx, info, static_cast<DWORD>(bytes))) return 0;
    if (DWORD error = GetLastError(); !rename_ex_not_offered(error)) return error;
  }
  const DWORD plain = 0;
  std::memcpy(storage.data(), &plain, sizeof plain);
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(bytes)) ? 0 : GetLastError();
}

// Gives the open file what ReplaceFileW would carry over from the file it
// replaces: its attributes, its creation time and its access control list.
// The owner stays the one who runs the join, as setting another needs a
// privilege. Done by handle, as ReplaceFileW refuses a file this process
// holds open (Wine does, with a sharing violation).
void take_identity_of(HANDLE file, HANDLE replaced) {
  FILE_BASIC_INFO theirs{}, mine{};
  if (GetFileInformationByHandleEx(replaced, FileBasicInfo, &theirs, sizeof theirs) &&
      GetFileInformationByHandleEx(file, FileBasicInfo, &mine, sizeof mine)) {
    constexpr DWORD kKept =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    mine.CreationTime = theirs.CreationTime;
    mine.FileAttributes = (theirs.FileAttributes & kKept) ? theirs.FileAttributes & kKept : FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(file, FileBasicInfo, &mine, sizeof mine);
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  // A list the new file carries from its parts (set by set_access_list)
  // is theirs and stays: the replaced file's gives way to it.
  if (GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                      &descriptor) == ERROR_SUCCESS) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    DWORD own = 0;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
      void* entry = nullptr;
      if (GetAce(dacl, i, &entry) && !(static_cast<const ACE_HEADER*>(entry)->AceFlags & INHERITED_ACE)) ++own;
    }
    LocalFree(descriptor);
    if (access_list_to_carry(control, dacl != nullptr, own) != CarriedList::none) return;
  }
  descriptor = nullptr;
  dacl = nullptr;
  if (GetSecurityInfo(replaced, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  // A list set on the file itself stays its own; one inherited keeps inheriting.
  SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  SetSecurityInfo(file, SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
  LocalFree(descriptor);
}

// Gives the open file the name target, replacing in one step the file or link
// there: a plain file hands over its attributes, creation time and access
// list first, as ReplaceFileW would; a link is replaced itself. Without
// replace, whatever is there stays, and the rename fails on it.
DWORD put_in_place(HANDLE file, const At& target, bool replace) {
  if (!replace) return rename_by_handle(file, target, false);
  DWORD error = 0;
  HANDLE replaced = open_name(target, READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, error);
  // Another file's short name is never the name given.
  if (replaced == INVALID_HANDLE_VALUE && error == static_cast<DWORD>(kShortNameOfAnother)) return error;
  bool folder = false;
  if (replaced != INVALID_HANDLE_VALUE) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(replaced, FileAttributeTagInfo, &tag, sizeof tag)) {
      folder = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
      if (!(tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        take_identity_of(file, replaced);
    }
    CloseHandle(replaced);
  }
  if (folder) return kIsADirectory;
  return rename_by_handle(file, target, true);
}

// CreateFileW refuses a folder with "access denied"; the true reason is this.
bool is_directory(const Name& name) {
  Entry entry = look_at(At{name, INVALID_HANDLE_VALUE, {}});
  return entry.error == 0 && (entry.attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The running user and the owner its token gives new files, read once.
struct RunningUser {
  std::vector<std::uint64_t> user, owner;  // TOKEN_USER, TOKEN_OWNER
  RunningUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    for (auto [kind, into] : {std::pair{TokenUser, &user}, std::pair{TokenOwner, &owner}}) {
      DWORD length = 0;
      GetTokenInformation(token, kind, nullptr, 0, &length);
      into->assign(length / sizeof(std::uint64_t) + 1, 0);
      if (!GetTokenInformation(token, kind, into->data(), length, &length)) into->clear();
    }
    CloseHandle(token);
  }
  PSID user_sid() const { return user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid; }
  PSID owner_sid() const {
    return owner.empty() ? nullptr : reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner;
  }
};

const RunningUser& running_user() {
  static const RunningUser user;
  return user;
}

// True when the open link (opened on the link itself, with READ_CONTROL)
// belongs to another user than the one running; a link whose owner cannot
// be read counts as another's.
bool is_link_of_another_user(HANDLE link) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  if (GetSecurityInfo(link, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return true;
  const bool own = link_is_own(owner, running_user().user_sid(), running_user().owner_sid());
  LocalFree(descriptor);
  return !own;
}

// Answers of a volume or share that keeps no security descriptors (FAT,
// some shares): a file there has no access list to read or set.
bool keeps_no_access_lists(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

struct DirectoryHandle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  Name path;  // the folder's long form, ending in a separator
  // How the files made here are stored (carry_storage), set before any
  // worker starts.
  bool encrypt = false, compress = false;
  ~DirectoryHandle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  Name operator/(const Name& entry) const { return path + entry; }
  At at(const Name& entry) const { return {path + entry, handle, entry}; }
};

Directory Directory::open(const Name& path) {
  Directory folder;
  folder.handle_ = std::make_shared<DirectoryHandle>();
  DirectoryHandle& state = *folder.handle_;
  state.path = long_form(path);
  if (!state.path.empty() && state.path.back() != L'\\') state.path += L'\\';
  // Held without FILE_SHARE_DELETE, so that the folder cannot be renamed or
  // removed while the run lasts. Only a handle with data access (listing,
  // traversing) takes part in the sharing checks: one that reads
  // attributes alone keeps nobody out. A folder that denies listing is held
  // by attributes, which still finds the run's files wherever it moves; one
  // that cannot be opened at all is reached by its path alone, and each
  // call then fails with its own reason.
  for (DWORD access : {DWORD{FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES}, DWORD{FILE_READ_ATTRIBUTES}}) {
    state.handle = CreateFileW(state.path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (state.handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) break;
  }
  return folder;
}

File Directory::open_for_reading(const Name& entry, bool) const {
  if (int error = planned_fault(Operation::open)) return File::failed(error);
  // Windows has no FIFOs in folders: a part opens like any other file.
  const Name path = *handle_ / entry;
  DWORD error = 0;
  // The name itself first: a link (a symbolic link or a junction) of
  // another user is never followed, as a link in a shared folder may lead
  // to what only the one running may read. A plain file is the one opened.
  HANDLE handle = open_name(handle_->at(entry), GENERIC_READ, kShareAll, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, error);
  if (handle != INVALID_HANDLE_VALUE) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
        !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return File(handle, true, 0);
    const bool others = IsReparseTagNameSurrogate(tag.ReparseTag) && is_link_of_another_user(handle);
    CloseHandle(handle);
    if (others) return File::failed(kLinkOfAnotherUser);
    // Followed (a link of the user's own), or read through its filter (a
    // cloud file, a deduplicated one), which the reparse point itself is not.
    handle = open_name(handle_->at(entry), GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, error);
  }
  if (handle == INVALID_HANDLE_VALUE)
    return File::failed(static_cast<int>(error == ERROR_ACCESS_DENIED && is_directory(path) ? kIsADirectory : error));
  return File(handle, true, 0);
}

File Directory::create_exclusive(const Name& entry, unsigned, const Name* replaces, bool* deleted_on_close) const {
  if (deleted_on_close) *deleted_on_close = false;
  if (int error = planned_fault(Operation::create)) return File::failed(error);
  const Name path = *handle_ / entry;
  const bool temporary = replaces != nullptr;
  // What the file it will replace keeps on disk that it must have before
  // its first byte: encryption, else its plaintext reaches the disk; and
  // what the files it is made from keep (carry_storage).
  CarriedStorage storage;
  if (temporary) {
    Entry there = look_at(handle_->at(*replaces));
    // The name it will take reaches another file, by that file's short
    // name: found here, before the work, not by the rename at its end.
    if (there.error == static_cast<DWORD>(kShortNameOfAnother)) return File::failed(kShortNameOfAnother);
    storage = storage_to_carry(there.error != 0 ? INVALID_FILE_ATTRIBUTES : there.attributes);
  }
  // What the run's new files carry from what they are made from.
  if (handle_->encrypt) storage = {FILE_ATTRIBUTE_ENCRYPTED, false};
  if (handle_->compress && !(storage.create_attributes & FILE_ATTRIBUTE_ENCRYPTED)) storage.compress = true;
  DWORD error = 0;
  // Nothing else can open a file whose deletion is pending, so sharing a
  // temporary file in full costs nothing.
  // WRITE_DAC for the access list it carries, which its creator is given
  // unless the folder's list says otherwise (an OWNER RIGHTS entry).
  const DWORD access = GENERIC_READ | GENERIC_WRITE | WRITE_DAC | (temporary ? DELETE : 0);
  HANDLE handle = open_name(handle_->at(entry), access, temporary ? kShareAll : FILE_SHARE_READ, CREATE_NEW,
                            storage.create_attributes, error);
  if (handle == INVALID_HANDLE_VALUE && error == ERROR_ACCESS_DENIED)
    handle = open_name(handle_->at(entry), access & ~DWORD{WRITE_DAC}, temporary ? kShareAll : FILE_SHARE_READ,
                       CREATE_NEW, storage.create_attributes, error);
  if (handle == INVALID_HANDLE_VALUE)
    return File::failed(static_cast<int>(error == ERROR_ACCESS_DENIED && is_directory(path) ? kIsADirectory : error));
  // Compression turned on while the file is empty covers every byte
  // written; where the volume has none the file is simply uncompressed.
  if (storage.compress) {
    USHORT format = COMPRESSION_FORMAT_DEFAULT;
    DWORD bytes = 0;
    DeviceIoControl(handle, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &bytes, nullptr);
  }
  // Deleted when the last handle goes, however the process ends, even by
  // TerminateProcess; name_pending() clears that. Where the volume
  // refuses, discard() removes it by name.
  File file(handle, true, 0);
  if (temporary) {
    const bool set = set_delete_disposition(handle, true);
    if (deleted_on_close) *deleted_on_close = set;
  }
  return file;
}

namespace {

// The flags of the folder's volume (GetVolumeInformationByHandleW), or
// every flag where it cannot be asked: the creation is tried, and
// set_access_list refuses a file it left plain.
DWORD volume_flags_of(const DirectoryHandle& folder) {
  DWORD flags = 0;
  if (folder.handle != INVALID_HANDLE_VALUE &&
      GetVolumeInformationByHandleW(folder.handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
    return flags;
  return ~DWORD{0};
}

}  // namespace

int Directory::carry_storage(const std::string& carried) const {
  if (carried.size() < 2) return 0;
  DirectoryHandle& folder = *handle_;
  const bool encrypted = folder.encrypt || (carried[1] & kEncrypted) != 0;
  const bool compressed = folder.compress || (carried[1] & kCompressed) != 0;
  switch (storage_of_new_file(encrypted, compressed, volume_flags_of(folder))) {
    case NewFileStorage::refused:
      return kCannotEncrypt;
    case NewFileStorage::encrypted:
      folder.encrypt = true;
      folder.compress = false;
      break;
    case NewFileStorage::compressed:
      folder.compress = true;
      break;
    case NewFileStorage::plain:
      break;
  }
  return 0;
}

File Directory::open_made(const Name& entry) const {
  if (int error = planned_fault(Operation::open)) return File::failed(error);
  const Name path = *handle_ / entry;
  DWORD error = 0;
  HANDLE handle = open_name(handle_->at(entry), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, error);
  if (handle == INVALID_HANDLE_VALUE)
    return File::failed(static_cast<int>(error == ERROR_ACCESS_DENIED && is_directory(path) ? kIsADirectory : error));
  return File(handle, true, 0);
}

File Directory::create_unnamed(unsigned) const { return File::failed(static_cast<int>(ERROR_NOT_SUPPORTED)); }

File Directory::create_scratch() const {
  if (int error = planned_fault(Operation::scratch)) return File::failed(error);
  // Windows has no unnamed files: a new name in the user's temporary folder,
  // opened for no one else and gone with the handle, even after
  // TerminateProcess. GetTempFileNameW makes the name unique and creates it.
  wchar_t folder[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return File::failed(static_cast<int>(ERROR_PATH_NOT_FOUND));
  wchar_t name[MAX_PATH];
  if (GetTempFileNameW(folder, L"clv", 0, name) == 0) return File::failed(static_cast<int>(GetLastError()));
  HANDLE handle = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    DeleteFileW(name);
    return File::failed(static_cast<int>(error));
  }
  return File(handle, true, 0);
}

int Directory::name_unnamed(File&, const Name&) const { return static_cast<int>(ERROR_NOT_SUPPORTED); }

int Directory::name_pending(File& file, const Name&, const Name& to, bool replace, bool deleted_on_close) const {
  if (is_reserved_device_name(to)) return kReservedDeviceName;
  // A volume that refused the disposition at creation has none to lift.
  // (The handle cannot be asked: Wine reports no pending deletion.)
  const At target = handle_->at(to);
  if (int error = publish_pending(
          deleted_on_close,
          [&](bool on) { return set_delete_disposition(file.handle(), on) ? 0 : static_cast<int>(GetLastError()); },
          [&] {
            // Asked at the rename itself, so that a failure meets the
            // disposition lifted, as a refused rename does.
            if (int error = planned_fault(Operation::rename)) return error;
            return static_cast<int>(put_in_place(file.handle(), target, replace));
          }))
    return error;
  // The file has its name and the old one is gone: a failure to close now
  // could undo nothing. Windows reports a write's failure at the write or
  // the flush, never first at the close as NFS does.
  file.close();
  return 0;
}

int Directory::remove(const Name& entry) const {
  if (int error = planned_fault(Operation::remove)) return error;
  if (is_reserved_device_name(entry)) return kReservedDeviceName;
  return static_cast<int>(remove_entry(handle_->at(entry)));
}

FileStatus Directory::status(const Name& entry, bool follow) const {
  if (int error = planned_fault(Operation::status)) return {FileStatus::Kind::unreachable, 0, error};
  const At at = entry.empty() ? At{handle_->path, INVALID_HANDLE_VALUE, {}} : handle_->at(entry);
  FileStatus status;
  if (!follow) {
    Entry found = look_at(at);
    if (found.error == ERROR_FILE_NOT_FOUND) return {FileStatus::Kind::missing, 0, static_cast<int>(found.error)};
    if (found.error != 0) return {FileStatus::Kind::unreachable, 0, static_cast<int>(found.error)};
    status.device = found.device;
    status.inode = found.inode;
    if (is_link(found)) {
      status.kind = FileStatus::Kind::link;
    } else if (found.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      status.kind = FileStatus::Kind::directory;
      status.error = static_cast<int>(kIsADirectory);
    } else {
      status.kind = FileStatus::Kind::regular;
      status.size = found.size;
      status.allocated = found.allocated;
      status.links = found.links;
      status.read_only = (found.attributes & FILE_ATTRIBUTE_READONLY) != 0;
    }
    return status;
  }
  // The size through a handle, so that a link gives its target's size.
  DWORD error = 0;
  HANDLE handle = open_name(at, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, error);
  if (handle == INVALID_HANDLE_VALUE) {
    if (is_missing_code(error) && look_at(at).error == ERROR_FILE_NOT_FOUND)
      return {FileStatus::Kind::missing, 0, static_cast<int>(ERROR_FILE_NOT_FOUND)};
    return {FileStatus::Kind::unreachable, 0, static_cast<int>(error)};
  }
  FILE_STANDARD_INFO standard{};
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    status = {FileStatus::Kind::other, 0, 0};
  } else if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
    status = {FileStatus::Kind::unreachable, 0, static_cast<int>(GetLastError())};
  } else if (standard.Directory) {
    status = {FileStatus::Kind::directory, 0, static_cast<int>(kIsADirectory)};
  } else {
    status = {FileStatus::Kind::regular, static_cast<std::uint64_t>(standard.EndOfFile.QuadPart), 0};
  }
  identity_of(handle, status.device, status.inode);
  CloseHandle(handle);
  return status;
}

FileStatus Directory::own_status() const { return status(Name(), false); }

int Directory::probe_writable(const Name& probe) const {
  // A creation, as the table fails one: the probe stands for the parts.
  if (int error = planned_fault(Operation::create)) return error;
  // Folder permissions on Windows are a security descriptor that only an
  // attempt reads right; the probe is gone when its handle closes.
  DWORD error = 0;
  HANDLE handle = open_name(handle_->at(probe), GENERIC_WRITE, 0, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, error);
  if (handle == INVALID_HANDLE_VALUE) return static_cast<int>(error);
  CloseHandle(handle);
  return 0;
}

int Directory::probe_removable(const Name& entry) const {
  // A program that holds the file open (an editor, a player, a viewer that
  // shares everything) would make the replacement fail after all the work:
  // a plain rename cannot replace a file with open handles, and an open
  // that shares nothing fails while any other handle reads, writes or
  // deletes it, whatever that one shares. An open, as the table fails one.
  if (int error = planned_fault(Operation::open)) return error;
  DWORD error = 0;
  HANDLE handle = open_name(handle_->at(entry), DELETE, 0, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, error);
  if (handle == INVALID_HANDLE_VALUE) return static_cast<int>(error);
  CloseHandle(handle);
  return 0;
}

NameLock Directory::lock_name(const Name& entry) const {
  // A named mutex of this session, named by the folder's volume and index
  // (or its path, where it could not be opened) and the entry as NTFS
  // compares names: upper-cased by the system's table. A long one is
  // hashed, as object names end at MAX_PATH.
  Name key = entry;
  CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
  std::uint64_t device = 0, inode = 0;
  if (handle_->handle != INVALID_HANDLE_VALUE) identity_of(handle_->handle, device, inode);
  Name folder = device || inode ? std::to_wstring(device) + L"-" + std::to_wstring(inode) : handle_->path;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (wchar_t c : folder + L"\\" + key) hash = (hash ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
  Name name = L"Local\\cleave-lock-" + std::to_wstring(hash) + L"-" + key.substr(0, 160);
  NameLock lock;
  if ((lock.error_ = planned_fault(Operation::lock)) != 0) return lock;
  HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  if (!mutex) {
    lock.error_ = static_cast<int>(GetLastError());
    return lock;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    lock.error_ = static_cast<int>(ERROR_LOCK_VIOLATION);
    return lock;
  }
  lock.handle_ = mutex;
  lock.held_ = true;
  return lock;
}

void NameLock::release() {
  if (!held_) return;
  ReleaseMutex(handle_);
  CloseHandle(handle_);
  held_ = false;
}

// NTFS, FAT32 and exFAT all take at most 255 UTF-16 units in one name,
// long paths or not.
std::size_t Directory::longest_entry() const { return kLongestEntry; }

FolderCase Directory::folder_case() const {
  // The held handle, else (a folder reached by its path alone) one of this
  // call's own on the path.
  HANDLE folder = handle_->handle, own = INVALID_HANDLE_VALUE;
  if (folder == INVALID_HANDLE_VALUE)
    folder = own = CreateFileW(handle_->path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return folder_case_answered(false, 0);
  FILE_CASE_SENSITIVE_INFO info{};
  bool answered = GetFileInformationByHandleEx(folder, kFileCaseSensitiveInfo, &info, sizeof info) != 0;
  if (own != INVALID_HANDLE_VALUE) CloseHandle(own);
  return folder_case_answered(answered, info.Flags);
}

unsigned Directory::writers_it_takes() const {
  wchar_t file_system[MAX_PATH + 1] = {};
  if (handle_->handle == INVALID_HANDLE_VALUE ||
      !GetVolumeInformationByHandleW(handle_->handle, nullptr, 0, nullptr, nullptr, nullptr, file_system, MAX_PATH + 1))
    file_system[0] = L'\0';
  // A mapped drive (Z: for a share) is remote as a \\?\UNC\ path is:
  // the volume's device says so (FileFsDeviceInformation).
  struct {
    ULONG type, characteristics;
  } device{};
  IO_STATUS_BLOCK status{};
  constexpr ULONG kRemoteDevice = 0x10;       // FILE_REMOTE_DEVICE
  constexpr ULONG kNetworkFileSystem = 0x14;  // FILE_DEVICE_NETWORK_FILE_SYSTEM
  const bool remote = handle_->path.starts_with(L"\\\\?\\UNC\\") ||
                      (handle_->handle != INVALID_HANDLE_VALUE &&
                       NtQueryVolumeInformationFile(handle_->handle, &status, &device, sizeof device,
                                                    static_cast<FS_INFORMATION_CLASS>(4)) >= 0 &&
                       ((device.characteristics & kRemoteDevice) || device.type == kNetworkFileSystem));
  return writers_for_volume(file_system, remote);
}

// Not asked (a seek penalty query needs the volume's disk); no bound follows.
bool Directory::on_rotational_disk() const { return false; }

// Each part is flushed before the first part's name (FlushFileBuffers on a
// second handle of its own, from the sync queue's thread, or from its
// writer where the queue cannot run); NTFS journals the names, and a
// folder held for reading cannot be flushed.
int Directory::sync_entries() const { return 0; }

// NTFS may record a file's size before its data (the valid data length then
// reads as zeros), and FAT and exFAT order nothing: a new file is forced.

bool Directory::free_space(FreeSpace& into) const {
  if (handle_->handle == INVALID_HANDLE_VALUE) return false;
  FILE_FS_FULL_SIZE_INFORMATION room{};
  IO_STATUS_BLOCK status{};
  if (NtQueryVolumeInformationFile(handle_->handle, &status, &room, sizeof room, FileFsFullSizeInformation) < 0)
    return false;
  const std::uint64_t unit =
      static_cast<std::uint64_t>(room.SectorsPerAllocationUnit) * static_cast<std::uint64_t>(room.BytesPerSector);
  if (unit == 0 || room.CallerAvailableAllocationUnits.QuadPart < 0) return false;
  const auto units = static_cast<std::uint64_t>(room.CallerAvailableAllocationUnits.QuadPart);
  into.block = unit;
  into.available = units > UINT64_MAX / unit ? UINT64_MAX : units * unit;
  into.per_file = 0;
  // NTFS, FAT and exFAT free a removed file's clusters with its last handle.
  into.given_back_at_once = true;
  return true;
}

bool Directory::shares_blocks_of(const File&) const { return false; }

bool Directory::held_open_elsewhere(const Name&) const { return false; }

bool Directory::keeps_owners() const { return true; }

void Directory::carry_origin_mark(const Name& from_entry, File& to) const {
  OriginMarks marks;
  marks.add(*handle_ / from_entry);
  marks.carry_to(to);
}

struct ListingState {
  HANDLE search = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW entry{};
  bool have = false;
};

Listing::Listing(const DirectoryHandle& folder, NameView, bool) {  // every name: the callers look at each
  auto* state = new ListingState;
  state_ = state;
  if ((error_ = planned_fault(Operation::list)) != 0) return;
  state->search = FindFirstFileExW((folder.path + L"*").c_str(), FindExInfoBasic, &state->entry, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (state->search == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    error_ = error == ERROR_FILE_NOT_FOUND ? 0 : static_cast<int>(error);
    return;
  }
  state->have = true;
}

Listing::~Listing() {
  auto* state = static_cast<ListingState*>(state_);
  if (state->search != INVALID_HANDLE_VALUE) FindClose(state->search);
  delete state;
}

bool Listing::next(Name& entry) {
  auto* state = static_cast<ListingState*>(state_);
  if (!state->have) return false;
  entry.assign(state->entry.cFileName);
  if (!FindNextFileW(state->search, &state->entry)) {
    state->have = false;
    DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES) error_ = static_cast<int>(error);
  }
  return true;
}

bool File::fail() {
  error_ = static_cast<int>(GetLastError());
  return false;
}

bool File::info(FileInfo& into) const {
  into = FileInfo{};
  if (const_cast<File*>(this)->fails_as_planned(Operation::info)) return false;
  SetLastError(NO_ERROR);
  DWORD type = GetFileType(handle_);
  if (type != FILE_TYPE_DISK) {
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return const_cast<File*>(this)->fail();
    return true;  // a pipe, the console, a device
  }
  FILE_STANDARD_INFO standard{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle_, FileStandardInfo, &standard, sizeof standard) ||
      !GetFileInformationByHandleEx(handle_, FileBasicInfo, &basic, sizeof basic))
    return const_cast<File*>(this)->fail();
  into.regular = !standard.Directory;
  into.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  into.allocated = static_cast<std::uint64_t>(standard.AllocationSize.QuadPart);
  into.modified_ns = (basic.LastWriteTime.QuadPart - kTicksFrom1601To1970) * 100;
  into.changed_ns = (basic.ChangeTime.QuadPart - kTicksFrom1601To1970) * 100;
  identity_of(handle_, into.device, into.inode);
  return true;
}

int File::try_lock(LockKind kind) {
  // Windows' locks are mandatory: a byte locked exclusively cannot be read
  // through any other handle, one locked shared not written through any.
  // The byte locked lies at 2^63 - 2, past the end of any
  // file a volume can hold, so that other programs read the file as before;
  // the lock's end stays below 2^63, which Wine's server takes as well.
  if (int error = planned_fault(Operation::lock)) return error;
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFEu;
  at.OffsetHigh = 0x7FFFFFFFu;
  const DWORD flags = (kind == LockKind::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
  if (!LockFileEx(handle_, flags, 0, 1, 0, &at)) return static_cast<int>(GetLastError());
  // A range of the data that another program locked (SQLite's lock bytes
  // on a database in use) would make a read fail in the middle of the
  // work, after the old set is gone: a shared lock over the data, which
  // only another's exclusive lock refuses, finds it now. Held with the
  // file, so that no one locks a range later; it keeps others from writing
  // the file meanwhile, as they must not anyway.
  FILE_STANDARD_INFO standard{};
  if (GetFileType(handle_) != FILE_TYPE_DISK ||
      !GetFileInformationByHandleEx(handle_, FileStandardInfo, &standard, sizeof standard) ||
      standard.EndOfFile.QuadPart <= 0)
    return 0;
  const auto length = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  OVERLAPPED data{};
  if (LockFileEx(handle_, LOCKFILE_FAIL_IMMEDIATELY, 0, static_cast<DWORD>(length),
                 static_cast<DWORD>(length >> 32), &data))
    return 0;
  // A volume without range locks (some shares) keeps the one taken above.
  if (GetLastError() != ERROR_LOCK_VIOLATION) return 0;
  UnlockFileEx(handle_, 0, 1, 0, &at);
  return kRangeLockedByAnother;
}

bool File::write_at(std::uint64_t at, const void* data, std::size_t size) {
  if (fails_as_planned(Operation::write)) return false;
  const char* from = static_cast<const char*>(data);
  while (size > 0) {
    // WriteFile takes a 32-bit count.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD wrote = 0;
    if (!WriteFile(handle_, from, want, &wrote, &where)) return fail();
    if (wrote == 0) {
      error_ = static_cast<int>(ERROR_DISK_FULL);
      return false;
    }
    from += wrote;
    at += wrote;
    size -= wrote;
  }
  return true;
}

bool File::read_at(std::uint64_t at, void* data, std::size_t size, std::size_t& got) {
  got = 0;
  if (fails_as_planned(Operation::read)) return false;
  char* into = static_cast<char*>(data);
  while (got < size) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at + got);
    where.OffsetHigh = static_cast<DWORD>((at + got) >> 32);
    DWORD read = 0;
    if (!ReadFile(handle_, into + got, want, &read, &where)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return fail();
    }
    if (read == 0) break;
    got += read;
  }
  return true;
}

bool File::set_length(std::uint64_t length) {
  if (fails_as_planned(Operation::set_length)) return false;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  return SetFileInformationByHandle(handle_, FileEndOfFileInfo, &end, sizeof end) || fail();
}

// Attributes, creation time and access list come with name_pending().
bool File::take_ownership_of(const FileInfo&) { return true; }

// Windows files have no POSIX group; the access list comes from the folder.
bool File::keep_group(unsigned, unsigned) { return true; }

// Permission bits are POSIX's; the access list carries what they say.
bool File::set_permissions(unsigned) { return true; }

// Only the owner's bits: a list of the running user's alone, protected from
// what the folder passes on, as no other entry could have narrowed them.
bool File::narrow_permissions(unsigned allowed) {
  if ((allowed & 077) != 0) return true;
  PSID user = running_user().user_sid();
  if (user == nullptr) return fail();
  const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user);
  std::vector<std::uint64_t> storage(size / sizeof(std::uint64_t) + 1, 0);
  auto* list = reinterpret_cast<PACL>(storage.data());
  if (!InitializeAcl(list, size, ACL_REVISION) || !AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, user))
    return fail();
  DWORD error = SetSecurityInfo(handle_, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, list, nullptr);
  if (error == ERROR_SUCCESS || keeps_no_access_lists(error)) return true;
  error_ = static_cast<int>(error);
  return false;
}

// What a file made from this one must keep of it: its own access list
// (protected, or the entries of its own) and its encryption and
// compression; nothing where it keeps no list of its own and is stored
// plainly.
bool File::access_list(std::string& into) {
  into.clear();
  if (fails_as_planned(Operation::access_list)) return false;
  if (GetFileType(handle_) != FILE_TYPE_DISK) return true;
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle_, FileBasicInfo, &basic, sizeof basic)) return fail();
  const CarriedStorage storage = storage_to_carry(basic.FileAttributes);
  char stored = 0;
  if (storage.create_attributes & FILE_ATTRIBUTE_ENCRYPTED) stored |= kEncrypted;
  if (storage.compress) stored |= kCompressed;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL list = nullptr;
  DWORD error = GetSecurityInfo(handle_, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list, nullptr,
                                &descriptor);
  if (error != ERROR_SUCCESS && !keeps_no_access_lists(error)) {
    error_ = static_cast<int>(error);
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (descriptor) GetSecurityDescriptorControl(descriptor, &control, &revision);
  std::vector<const ACE_HEADER*> own;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (GetAce(list, i, &entry) && !(static_cast<const ACE_HEADER*>(entry)->AceFlags & INHERITED_ACE))
      own.push_back(static_cast<const ACE_HEADER*>(entry));
  }
  const CarriedList carried =
      descriptor ? access_list_to_carry(control, list != nullptr, static_cast<DWORD>(own.size())) : CarriedList::none;
  if (carried == CarriedList::whole) {
    into.assign(reinterpret_cast<const char*>(list), list->AclSize);
  } else if (carried == CarriedList::own_entries) {
    // A list of the file's own entries alone, in their order: the new
    // file's folder adds what it passes on.
    DWORD size = sizeof(ACL);
    for (const ACE_HEADER* entry : own) size += entry->AceSize;
    std::vector<std::uint64_t> storage_of(size / sizeof(std::uint64_t) + 1, 0);
    auto* copy = reinterpret_cast<PACL>(storage_of.data());
    bool built = InitializeAcl(copy, size, list->AclRevision);
    for (const ACE_HEADER* entry : own)
      built = built && AddAce(copy, list->AclRevision, MAXDWORD, const_cast<ACE_HEADER*>(entry), entry->AceSize);
    if (!built) {
      LocalFree(descriptor);
      return fail();
    }
    into.assign(reinterpret_cast<const char*>(copy), size);
  }
  if (descriptor) LocalFree(descriptor);
  if (carried == CarriedList::none && stored == 0) return true;
  const char head[2] = {carried == CarriedList::whole         ? kWholeList
                        : carried == CarriedList::own_entries ? kOwnEntries
                                                              : kNoList,
                        stored};
  into.insert(0, head, 2);
  return true;
}

// Gives the new file what access_list() found on the file it is made from,
// before its first byte: the access list (where the volume keeps lists).
// Its encryption and compression came with its creation (carry_storage);
// a file that had to be made encrypted and was not (a system that took
// the attribute and made it plain) is refused here, before its first byte,
// as its bytes would reach the disk in plaintext.
bool File::set_access_list(const std::string& carried, unsigned) {
  if (fails_as_planned(Operation::access_list)) return false;
  if (carried.size() < 2) return true;
  if ((carried[1] & kEncrypted) && !stored_like(carried)) {
    if (error_ == kEncryptedAmongPlain) error_ = static_cast<int>(ERROR_ENCRYPTION_FAILED);
    return false;
  }
  if (carried[0] == kNoList) return true;
  std::vector<std::uint64_t> storage((carried.size() - 2) / sizeof(std::uint64_t) + 1, 0);
  std::memcpy(storage.data(), carried.data() + 2, carried.size() - 2);
  const SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION |
      (carried[0] == kWholeList ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  DWORD error =
      SetSecurityInfo(handle_, SE_FILE_OBJECT, which, nullptr, nullptr, reinterpret_cast<PACL>(storage.data()), nullptr);
  if (error == ERROR_SUCCESS || keeps_no_access_lists(error)) return true;
  error_ = static_cast<int>(error);
  return false;
}

bool File::stored_like(const std::string& carried) {
  if (carried.size() < 2 || !(carried[1] & kEncrypted)) return true;
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle_, FileBasicInfo, &basic, sizeof basic)) return fail();
  if (basic.FileAttributes & FILE_ATTRIBUTE_ENCRYPTED) return true;
  error_ = kEncryptedAmongPlain;
  return false;
}

bool File::keep_list_heeded() { return true; }

bool File::sync() {
  if (fails_as_planned(Operation::sync)) return false;
  return FlushFileBuffers(handle_) || fail();
}

bool File::close() {
  if (!open_) return true;
  open_ = false;
  const int planned = planned_fault(Operation::close);
  const bool closed = CloseHandle(handle_) || fail();
  if (planned != 0) error_ = planned;
  return closed && planned == 0;
}

File File::duplicate() const {
  if (int error = planned_fault(Operation::duplicate)) return File::failed(error);
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle_, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return File::failed(static_cast<int>(GetLastError()));
  return File(copy, true, 0);
}

bool is_busy_error(int error) {
  return error == static_cast<int>(ERROR_LOCK_VIOLATION) || error == static_cast<int>(ERROR_SHARING_VIOLATION);
}
bool is_exists_error(int error) {
  return error == static_cast<int>(ERROR_FILE_EXISTS) || error == static_cast<int>(ERROR_ALREADY_EXISTS);
}
bool is_missing_error(int error) { return is_missing_code(static_cast<DWORD>(error)); }
int directory_error() { return static_cast<int>(kIsADirectory); }
int not_permitted_error() { return static_cast<int>(ERROR_ACCESS_DENIED); }
int mount_point_error() { return static_cast<int>(ERROR_BUSY); }
int name_too_long_error() { return static_cast<int>(ERROR_FILENAME_EXCED_RANGE); }
int file_too_large_error() { return static_cast<int>(ERROR_FILE_TOO_LARGE); }
bool user_reads(const FileInfo&, const std::string&, unsigned) { return false; }
bool group_reads(const FileInfo&, const std::string&, unsigned) { return false; }

unsigned current_user() { return 0; }
unsigned creation_mask() { return 0; }

std::uint64_t open_file_limit() {
  // Files are kernel handles here (CreateFileW, NtCreateFile), not the C
  // runtime's descriptors (512 by default): a process may hold some 16
  // million handles, so no run meets a limit.
  return std::uint64_t{1} << 24;
}

// Windows limits no process's file size: only the file system does (4 GiB
// less a byte on FAT32), which the write then reports.
std::uint64_t file_size_limit() { return std::numeric_limits<std::uint64_t>::max(); }

}  // namespace platform
