// What is decided above the primitives, once for every platform: how often
// a creation is retried, how a pending file is named and published, how
// long a name may be, what prevents a replacement.
#include "platform/files.h"

#include <algorithm>
#include <random>
#include <utility>

#include "platform/fault_plan.h"
#include "platform/folder_case.h"
#include "platform/pending_file.h"

namespace platform {
namespace {

// Rounds of "remove the file or link at the name, create again" before create_new gives
// up with the reason: a few outlast a program that keeps putting something
// back at the name; more would only wait on it.
constexpr int kCreateRounds = 8;

// Temporary names tried before giving up: a clash of 6 random characters
// out of 62 (36 where case is ignored) is rare, and 100 rounds make a run of
// clashes one of a folder flooded on purpose.
constexpr int kNamePicks = 100;

// "<name>.cleave-partial-XXXXXX": plain to see for what it is, and its
// extension is never that of a part. The probe a folder check may make is
// named the same way.
constexpr std::string_view kPartialTag = ".cleave-partial-";
constexpr std::string_view kProbeTag = ".cleave-probe-";
constexpr std::size_t kRandomLetters = 6;

// A name for a file of this run's own beside target in folder: target cut so
// that the whole stays within the folder's limit of an entry (143 bytes on
// eCryptfs), the tag, random letters.
Name temporary_entry(const Directory& folder, NameView target, std::string_view tag) {
  static std::minstd_rand mix(std::random_device{}());
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::size_t longest = folder.longest_entry();
  const std::size_t room = longest > tag.size() + kRandomLetters ? longest - tag.size() - kRandomLetters : 0;
  Name name = fit_entry(target, room);
  name += name_from_ascii(tag);
  for (std::size_t i = 0; i < kRandomLetters; ++i) name += static_cast<NameChar>(kLetters[mix() % 62]);
  return name;
}

}  // namespace

namespace {

// The units to keep of a name cut to limit: bytes of UTF-8 ...
[[maybe_unused]] std::size_t whole_characters(std::string_view entry, std::size_t limit) {
  // entry[limit] is the first byte dropped: while it continues a UTF-8
  // sequence, the sequence's start goes too.
  while (limit > 0 && (static_cast<unsigned char>(entry[limit]) & 0xC0) == 0x80) --limit;
  return limit;
}

// ... or UTF-16 units: a high surrogate kept without its low one would be
// half a character.
[[maybe_unused]] std::size_t whole_characters(std::wstring_view entry, std::size_t limit) {
  if (limit > 0 && entry[limit - 1] >= 0xD800 && entry[limit - 1] <= 0xDBFF) --limit;
  return limit;
}

}  // namespace

Name fit_entry(NameView entry, std::size_t limit) {
  if (entry.size() <= limit) return Name(entry);
  return Name(entry.substr(0, whole_characters(entry, limit)));
}

File::File(File&& other) noexcept
    : handle_(other.handle_),
      open_(std::exchange(other.open_, false)),
      error_(other.error_),
      unkept_ceiling_(other.unkept_ceiling_),
      kept_known_(std::exchange(other.kept_known_, false)),
      kept_(other.kept_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    open_ = std::exchange(other.open_, false);
    error_ = other.error_;
    unkept_ceiling_ = other.unkept_ceiling_;
    kept_known_ = std::exchange(other.kept_known_, false);
    kept_ = other.kept_;
  }
  return *this;
}

bool File::keep_info(FileInfo& into) {
  kept_known_ = info(into);
  if (kept_known_) kept_ = into;
  return kept_known_;
}

bool File::kept_info(FileInfo& into) const {
  if (kept_known_) into = kept_;
  return kept_known_;
}

File::~File() { close(); }

PendingFile::PendingFile(PendingFile&& other) noexcept
    : file_(std::move(other.file_)),
      pending_(std::exchange(other.pending_, false)),
      entry_(std::move(other.entry_)),
      known_(other.known_),
      identity_(other.identity_),
      folder_(std::move(other.folder_)),
      deleted_on_close_(std::exchange(other.deleted_on_close_, false)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    discard();
    file_ = std::move(other.file_);
    pending_ = std::exchange(other.pending_, false);
    entry_ = std::move(other.entry_);
    known_ = other.known_;
    identity_ = other.identity_;
    folder_ = std::move(other.folder_);
    deleted_on_close_ = std::exchange(other.deleted_on_close_, false);
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

NameLock::NameLock(NameLock&& other) noexcept
    : handle_(other.handle_),
      held_(std::exchange(other.held_, false)),
      range_handle_(other.range_handle_),
      range_held_(std::exchange(other.range_held_, false)),
      error_(other.error_) {}

NameLock& NameLock::operator=(NameLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    held_ = std::exchange(other.held_, false);
    range_handle_ = other.range_handle_;
    range_held_ = std::exchange(other.range_held_, false);
    error_ = other.error_;
  }
  return *this;
}

NameLock::~NameLock() { release(); }

File Directory::create_new(const Name& entry, unsigned permissions) const {
  // An exclusive creation never opens a file or link already at the name: not a link
  // (followed, it would write into the file it points to), not another
  // user's file (it would keep her ownership), not a FIFO (the open would
  // hang). Whatever is there is removed and the creation tried again.
  int reason = 0;
  for (int round = 0; round < kCreateRounds; ++round) {
    File file = create_exclusive(entry, permissions);
    if (file || !is_exists_error(file.error())) return file;
    reason = file.error();
    if (status(entry, false).kind == FileStatus::Kind::directory) return File::failed(directory_error());
    if (int removed = remove(entry); removed != 0 && !is_missing_error(removed)) return File::failed(removed);
  }
  return File::failed(reason);
}

PendingFile Directory::create_pending(const Name& target, unsigned permissions, bool named) const {
  PendingFile pending;
  File& file = pending.file_;
  file = named ? File::failed(not_permitted_error()) : create_unnamed(permissions);
  if (!file) {
    // The file system has no unnamed files (FAT, NFS, Windows): an exclusive
    // temporary name, which only a kill -9 (on POSIX) leaves behind.
    for (int pick = 0; pick < kNamePicks; ++pick) {
      Name entry = temporary_entry(*this, target, kPartialTag);
      file = create_exclusive(entry, permissions, &target, &pending.deleted_on_close_);
      if (file) {
        pending.entry_ = std::move(entry);
        break;
      }
      if (!is_exists_error(file.error())) return pending;
    }
    if (!file) return pending;
  }
  pending.pending_ = true;
  pending.folder_ = *this;
  pending.remember_identity();
  // Held while the run lives, so that a later run that finds its temporary
  // name knows the file is not abandoned; where the system takes no lock
  // (ENOLCK), the name lock alone keeps a later run out.
  file.try_lock(LockKind::exclusive);
  return pending;
}

namespace {

// Whether entry is a temporary name that temporary_entry() gives beside
// target in folder.
bool is_temporary_entry_of(const Directory& folder, const Name& entry, const Name& target, std::string_view tag,
                           bool case_sensitive) {
  const std::size_t longest = folder.longest_entry();
  const std::size_t room = longest > tag.size() + kRandomLetters ? longest - tag.size() - kRandomLetters : 0;
  const Name prefix = fit_entry(target, room) + name_from_ascii(tag);
  if (entry.size() != prefix.size() + kRandomLetters) return false;
  if (!names_match(NameView(entry).substr(0, prefix.size()), prefix, case_sensitive)) return false;
  for (std::size_t i = prefix.size(); i < entry.size(); ++i) {
    const auto c = entry[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

std::size_t Directory::remove_abandoned_pending(const std::vector<Name>& targets, const Name& keep,
                                                bool case_sensitive) const {
  std::vector<Name> found;
  list([&](const Name& entry) {
    if (entry == keep) return;
    for (const Name& target : targets)
      if (is_temporary_entry_of(*this, entry, target, kPartialTag, case_sensitive)) {
        found.push_back(entry);
        return;
      }
  });
  if (found.empty()) return 0;
  // The user's own files: those of the user running, or of the owner the
  // run's own new file shows, where the file system keeps no owners and
  // shows the mount's (exFAT mounted uid=0 for an ordinary user), as every
  // file there does.
  // Without a file of the run's own to ask, on such a medium the folder
  // shows the mount's owner as every file does (a stick mounted uid=1000
  // for root's run).
  const unsigned me = current_user();
  const FileStatus own = !keep.empty() ? status(keep, false) : keeps_owners() ? FileStatus{} : own_status();
  const bool shows_an_owner =
      own.kind == FileStatus::Kind::regular || (keep.empty() && own.kind == FileStatus::Kind::directory);
  const unsigned shown_as_mine = shows_an_owner ? own.owner : me;
  auto mine = [&](unsigned owner) { return owner == me || owner == shown_as_mine; };
  std::size_t removed = 0;
  for (const Name& entry : found) {
    const FileStatus there = status(entry, false);
    // Another user's file stays, as does a link (never followed): both are
    // someone else's doing, not this tool's.
    if (there.kind != FileStatus::Kind::regular || !mine(there.owner)) continue;
    File file = open_for_reading(entry, true);
    FileInfo info;
    if (!file || !file.info(info) || !info.regular || !mine(info.owner) || info.device != there.device ||
        info.inode != there.inode)
      continue;
    // A run still working holds its pending file's lock (another network
    // namespace, where the name lock is not seen): its file stays.
    if (file.try_lock(LockKind::exclusive) != 0) continue;
    // The name still leads to the file held. Between this look and the
    // removal only someone who may rename in this folder could put another
    // file there (in a sticky folder only its owner or root).
    const FileStatus now = status(entry, false);
    if (now.kind == FileStatus::Kind::regular && now.device == info.device && now.inode == info.inode &&
        remove(entry) == 0)
      ++removed;
  }
  return removed;
}

int PendingFile::publish_as(NameView given, bool replace) {
  if (!pending_) return not_permitted_error();
  const Directory& folder = folder_;
  const Name target = file_name_of(Name(given));
  if (entry_.empty()) {
    // Unnamed: a link straight to the target when the name is free,
    // which no crash can leave half-done ...
    int error = folder.name_unnamed(file_, target);
    if (error == 0) {
      pending_ = false;
      if (file_.close()) return 0;
      // An error the system reports only on close (NFS) means bytes that
      // may not be there: the name just given goes again, as nothing stood
      // there before, unless another file has taken it since.
      if (is_mine(folder.status(target, false))) folder.remove(target);
      return file_.error();
    }
    // A name that was free and is taken now holds what someone put there
    // since: the link that fails is the proof, and nothing is replaced.
    if (!is_exists_error(error) || !replace) return error;
    // ... else under a temporary name, then moved over whatever has that name.
    // A kill -9 between the two steps leaves the temporary name behind.
    for (int pick = 0; pick < kNamePicks && is_exists_error(error); ++pick) {
      Name entry = temporary_entry(folder, target, kPartialTag);
      error = folder.name_unnamed(file_, entry);
      if (error == 0) entry_ = std::move(entry);
    }
    if (error != 0) return error;
  }
  if (int error = folder.name_pending(file_, entry_, target, replace, deleted_on_close_)) return error;
  pending_ = false;
  deleted_on_close_ = false;
  entry_.clear();
  return 0;
}

bool PendingFile::discard() {
  if (!pending_) return true;
  pending_ = false;
  bool gone = true;
  if (!entry_.empty()) {
    // Only the file this run made goes: a name that someone else has put
    // another file at since stays. One whose own identity cannot be read
    // (fstat failing on an open file) stays too, under its plain temporary
    // name: removing a file that may not be this run's is worse. A file
    // the system deletes with its last handle (Windows) goes at the close.
    const bool deleted_on_close = deleted_on_close_;
    file_.close();
    gone = deleted_on_close || (is_mine(folder_.status(entry_, false)) && folder_.remove(entry_) == 0);
    entry_.clear();
  }
  file_.close();
  return gone;
}

bool File::fails_as_planned(Operation op) {
  const int error = planned_fault(op);
  if (error != 0) error_ = error;
  return error != 0;
}

void PendingFile::remember_identity() { known_ = file_.info(identity_); }

bool PendingFile::is_mine(const FileStatus& there) const { return known_ && is_same_file(identity_, there); }

int Directory::list(const std::function<void(const Name&)>& each, NameView prefix, bool case_sensitive) const {
  // The listing closes its handle when each throws (out of memory).
  Listing listing(*handle_, prefix, case_sensitive);
  Name entry;
  while (listing.next(entry)) each(entry);
  return listing.error();
}

int Directory::check_writable() const {
  // An append-only folder takes new names but lets none go: a join could
  // not rename its result over the old file, an undo could not remove its
  // parts. An immutable one takes nothing, even from root. Both are the
  // folder's own flags (chattr +a, +i), which no permission bit shows;
  // Windows has none such, and never reports them.
  if (own_status().unchangeable) return not_permitted_error();
  int error = 0;
  for (int pick = 0; pick < kNamePicks; ++pick) {
    error = probe_writable(temporary_entry(*this, Name(), kProbeTag));
    if (!is_exists_error(error)) break;
  }
  return error;
}

int Directory::check_name_length(const Name& entry) const {
  return entry.size() > longest_entry() ? name_too_long_error() : 0;
}

Obstacle obstacle_to_replacing(const Directory& folder, const Name& entry, const FileStatus& there) {
  switch (there.kind) {
    case FileStatus::Kind::missing:
      return {};
    case FileStatus::Kind::unreachable:
      return {Obstacle::Kind::unreachable, there.error};
    case FileStatus::Kind::directory:
      return {Obstacle::Kind::directory, directory_error()};
    default:
      break;
  }
  // In a sticky folder (/tmp) only the owner of a file, of the folder, or
  // root may remove it: another user's file there cannot be replaced.
  if (unsigned me = current_user(); me != 0 && there.owner != me) {
    FileStatus self = folder.own_status();
    if ((self.permissions & 01000) && self.owner != me) return {Obstacle::Kind::unreachable, not_permitted_error()};
  }
  if (there.kind == FileStatus::Kind::link) return {};  // the link itself goes, never what it leads to
  // Neither can be removed or replaced, even by root; found only at the
  // end, the old set would be half gone.
  if (there.mount_point) return {Obstacle::Kind::unreachable, mount_point_error()};
  if (there.unchangeable) return {Obstacle::Kind::unreachable, not_permitted_error()};
  if (there.read_only) return {Obstacle::Kind::read_only, 0};
  // A program that holds the file open without sharing its deletion (an
  // editor, a player on Windows) would make the replacement fail after all
  // the work.
  int error = folder.probe_removable(entry);
  if (error == 0 || is_missing_error(error)) return {};
  if (is_busy_error(error)) return {Obstacle::Kind::in_use, error};
  return {Obstacle::Kind::unreachable, error};
}

// By path.

namespace {

FileStatus folder_failure(const Directory& folder) {
  FileStatus status;
  status.kind = is_missing_error(folder.error()) ? FileStatus::Kind::missing : FileStatus::Kind::unreachable;
  status.error = folder.error();
  return status;
}

}  // namespace

FileStatus status_of(const Name& name) {
  Directory folder = Directory::of(name);
  return folder ? folder.status(file_name_of(name), true) : folder_failure(folder);
}

int size_refused(std::uint64_t bytes) {
  // A write up to the limit itself goes through; one byte past it fails
  // (EFBIG, and SIGXFSZ, which the process ignores).
  return bytes > file_size_limit() ? file_too_large_error() : 0;
}

std::size_t files_to_spare(std::size_t wanted) {
  // The files a run holds by itself at the most: the three standard ones,
  // its folder, the two of the name lock (the socket, the folder's own
  // handle for its locked byte), the source or the result, the record of
  // an interrupted run, a join's first and last parts (a split's part and
  // the copy of its handle on the way to the writeback), and two for a link
  // resolved by hand, one name at a time. Measured: with nothing opened
  // ahead or queued, a split into 1,000 parts and a join of 100 finish
  // under a limit of 10 files, and neither under 9.
  constexpr std::uint64_t kRunFiles = 12;
  const std::uint64_t limit = open_file_limit();
  if (limit <= kRunFiles) return 0;
  // A quarter of the rest to each asker, of whom a run has two at the most
  // (a split's workers and its writeback queue), so that half of the rest
  // stays free for files the process inherited or a library opens (a
  // locale, the C library's own). Under the usual limit of 1,024 that is
  // 253, more than any asker wants.
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, (limit - kRunFiles) / 4));
}

}  // namespace platform
