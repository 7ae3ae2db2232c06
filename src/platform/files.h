// Files and folders as a split or a join reaches them: a folder is opened
// once, when the run starts, and every later operation names a plain entry
// of that folder through its handle, so that a folder renamed or swapped
// for a link in the middle of a run cannot send a write or a removal
// anywhere else.
//
// The primitives, the only calls that differ per platform (files-posix.cc,
// files-win32.cc). Everything decided above them (how often a creation is
// retried, how a pending file is named, how long a name may be, what prevents
// a replacement) is written once, in files.cc.
//
//   Directory::open      POSIX: open(O_DIRECTORY | O_RDONLY), or O_PATH for a
//                        folder that may be entered but not read. Windows:
//                        CreateFileW with FILE_FLAG_BACKUP_SEMANTICS and
//                        listing access (FILE_LIST_DIRECTORY | FILE_TRAVERSE,
//                        without which a handle takes no part in sharing),
//                        shared for reading and writing but not for
//                        deletion, so that the folder cannot be renamed,
//                        moved or removed while the run holds it. Names under it are opened and
//                        renamed through that handle (NtCreateFile and
//                        NtSetInformationFile with the folder as root,
//                        open_in_folder-win32.h), as CreateFileW takes no
//                        folder handle; by path only the listing, the
//                        origin mark's stream and the folder itself.
//   open_for_reading     POSIX: openat(O_NOFOLLOW); a link is resolved by
//                        hand, one name at a time from the folder handle
//                        (openat O_PATH | O_NOFOLLOW, fstat, readlinkat), and
//                        followed only when it and every link after it is
//                        the user's own, as the kernel's protected_symlinks
//                        does in sticky folders. A part is opened O_NONBLOCK,
//                        so that a FIFO in a set cannot hang the join.
//                        Its statx, which refuses a directory, is kept
//                        with the file (File::kept_info).
//                        Windows: opens the name itself
//                        (FILE_FLAG_OPEN_REPARSE_POINT); a symbolic link or
//                        junction is followed only when its owner is the
//                        running user (or the owner its token gives).
//                        Windows, for every open of an existing name: a name
//                        of the 8.3 shape is refused when the file it opens
//                        has another long name (FileNameInfo).
//   create_exclusive     POSIX: openat(O_CREAT | O_EXCL | O_NOFOLLOW): never
//                        opens a file or link already at the name. Windows: CREATE_NEW;
//                        a temporary file is marked for deletion when its
//                        last handle goes, even by TerminateProcess.
//   open_made            POSIX: openat(O_WRONLY | O_NOFOLLOW | O_NONBLOCK), for
//                        a file the run made and closed: never a link, and a
//                        FIFO put in its place fails rather than waits.
//                        Windows: opens the name itself (a link is not
//                        followed), for reading and writing, shared for
//                        reading. The caller compares what opened with what
//                        it made.
//   create_unnamed       POSIX: openat(".", O_TMPFILE), Linux 3.11 on and
//                        only on file systems that have it (not FAT, NFS
//                        before 4.2 servers, overlayfs before 4.17); refused
//                        where /proc is missing, as naming it may need /proc.
//                        Windows has no unnamed files: always refused.
//   create_scratch       POSIX: openat(".", O_TMPFILE | O_RDWR) in the folder,
//                        else in $TMPDIR or /tmp; never named.
//                        Windows: a new file in the user's temporary folder
//                        (GetTempPathW), FILE_FLAG_DELETE_ON_CLOSE, shared
//                        with no one.
//   name_unnamed         POSIX: linkat(AT_EMPTY_PATH), which needs
//                        CAP_DAC_READ_SEARCH before Linux 6.10, else linkat
//                        of /proc/self/fd/N with AT_SYMLINK_FOLLOW; fails
//                        with "exists" when the name is taken.
//   name_pending         Gives a file made by create_exclusive another name,
//                        replacing in one step the file or link already at
//                        that name (a link itself), and closes it. POSIX: close, then
//                        renameat, so that an error the system reports only
//                        on close (NFS) never shows under the new name.
//                        Windows: SetFileInformationByHandle(FileRenameInfo)
//                        on the open handle, which must stay open for it;
//                        a replaced plain file hands over its attributes,
//                        creation time and access list, as ReplaceFileW would.
//                        Without replace: POSIX renameat2(RENAME_NOREPLACE),
//                        whose check for a taken name the kernel makes
//                        before it asks the file system; where that has no
//                        such flag (EINVAL: NFS, many FUSE ones), a look at
//                        the name just before the plain renameat. Windows:
//                        the rename without ReplaceIfExists.
//   remove               POSIX: unlinkat. Windows: on a handle opened on the
//                        link itself, FileDispositionInfoEx with POSIX
//                        semantics, else a rename to a hidden name of its
//                        own and then the delete disposition, so that the
//                        name is free at once though another program holds
//                        the file; a folder is never removed.
//   status               POSIX: statx (Linux 4.11), with the birth time
//                        (STATX_BTIME, where the file system keeps one; a
//                        File's info() reads it too), its immutable,
//                        append-only and mount-root attributes (mount root
//                        from Linux 5.8; before it a device that differs
//                        from the folder's), and FS_IOC_GETFLAGS where statx
//                        does not report the flags. Windows: a handle with no
//                        access opened on the name itself or its target.
//   probe_writable       POSIX: faccessat(AT_EACCESS). Windows: creates and
//                        drops a hidden file, as a folder's security
//                        descriptor is only read right by an attempt.
//   probe_removable      Windows: whether the name can be opened for
//                        deletion now (another program may hold it without
//                        sharing that). POSIX: always, with no call.
//                        Both probes ask the fault plan, probe_writable as a
//                        creation, probe_removable (Windows) as an open.
//   Listing              POSIX: fdopendir on a new handle of the folder
//                        (openat "."), so that each listing starts at its
//                        beginning, passing on only the names with the
//                        prefix asked for; a large hashed ext4 folder is
//                        read by several threads at once, each from a
//                        handle of its own set (lseek) at the start of its
//                        share of the name hashes. Windows:
//                        FindFirstFileExW on the path, every name.
//   lock_name            POSIX: an abstract AF_UNIX socket bound to a name
//                        made of the folder's device, inode and the entry;
//                        the kernel lets one socket hold a name and frees it
//                        when the process ends, however it ends. A socket
//                        is seen only in its own network namespace, so with
//                        it an open file description lock (F_OFD_SETLK) on
//                        the folder itself, on one byte at an offset made
//                        from the entry, which every namespace on the
//                        machine sees: a folder opens only for reading, so
//                        the lock is a shared one, and another's shared
//                        lock on the byte (F_OFD_GETLK, asked after taking
//                        one's own) means busy. Where the folder cannot be
//                        read or takes no such lock (NFS), the socket alone.
//                        Windows: a named mutex made of the folder's volume
//                        and index.
//   sync_entries         POSIX: fsync on the folder's handle, which writes
//                        back the entries made in it (the names of the
//                        parts) where the file system does not journal
//                        them in order (ext2, FAT); EINVAL, a file system
//                        that has nothing to write for a folder, is no
//                        failure. Windows: nothing (a folder opened for
//                        reading cannot be flushed; NTFS journals names).
//   writers_it_takes     POSIX: from fstatfs's f_type, 1 for FAT, exFAT,
//                        NTFS (ntfs3), FUSE (fusefat, exfat-fuse, ntfs-3g,
//                        sshfs) and network file systems (NFS, CIFS/SMB);
//                        else 0 (no bound). Windows: 1 for FAT, FAT32,
//                        exFAT (GetVolumeInformationByHandleW) and a
//                        network folder, else 0.
//   on_rotational_disk   POSIX: queue/rotational of the folder's device,
//                        followed from a partition to its disk in
//                        /sys/dev/block. Windows: false (not asked).
//   longest_entry        POSIX: fpathconf(_PC_NAME_MAX), which eCryptfs
//                        answers with 143; 255 where it gives no answer.
//                        Windows: 255 UTF-16 units (NTFS, FAT32, exFAT),
//                        long paths or not.
//   folder_case          POSIX: blind for an ext4 or f2fs folder with the
//                        casefold flag (FS_IOC_GETFLAGS), for FAT and exFAT
//                        (statfs f_type) and for NTFS mounted to ignore case
//                        (ntfs3's nocase, from /proc/self/mountinfo); on
//                        FUSE and SMB, which do not say, an entry is looked
//                        up with its letters' case turned over (one listing);
//                        else sensitive. Windows: FileCaseSensitiveInfo asked
//                        through the held folder's handle (WSL's folders,
//                        fsutil file setCaseSensitiveInfo; Windows 10 1803
//                        on), else through its path; no answer (older
//                        Windows, FAT, shares, Wine) is unknown.
//   free_space           POSIX: fstatvfs on the folder's handle, f_bavail
//                        blocks of f_frsize (what a process without the
//                        reserve may take), and fstatfs's f_type for what
//                        the file system does with a removed file's blocks:
//                        ext2/3/4, tmpfs, FAT, exFAT and ntfs3 count them
//                        free at once; XFS (deferred inactivation) and
//                        btrfs (at the transaction's commit) later; any
//                        other, FUSE included, is not trusted to. Holes
//                        are kept by ext2/3/4, XFS, btrfs, tmpfs and f2fs
//                        only; inodes are counted (f_favail) on ext2/3/4
//                        and tmpfs, whose number is fixed. A file system that reports
//                        no blocks at all (fusefat) gives no answer.
//                        Windows:
//                        NtQueryVolumeInformationFile(FileFsFullSizeInformation)
//                        on the held handle, the caller's units (quotas
//                        counted); NTFS, FAT and exFAT free at once; holes
//                        are not counted on.
//   shares_blocks_of     POSIX: XFS and btrfs only, on the folder's device:
//                        one block of the file cloned (FICLONERANGE) into an
//                        unnamed file of the folder that goes at once, as a
//                        copy shares blocks only where the file system was
//                        made with reflink. Windows: never.
//   held_open_elsewhere  POSIX: openat, then fcntl(F_SETLEASE, F_WRLCK) and
//                        F_UNLCK: Linux grants a write lease only on a file
//                        no other open file description holds (EAGAIN), and
//                        only to its owner or CAP_LEASE (EACCES: counted as
//                        held); SIGIO, which breaks a lease, is ignored.
//                        Windows: false (an old part held is refused first).
//   keeps_owners         POSIX: not FAT, exFAT, NTFS, SMB, FUSE by f_type,
//                        which show the mount's uid= for every file.
//                        Windows: true.
//   File::access_list    POSIX: fgetxattr/fsetxattr of system.posix_acl_access
//                        (ENODATA: none; ENOTSUP: the file system keeps none).
//                        Windows: GetSecurityInfo/SetSecurityInfo of the
//                        DACL, carried where it is protected (whole) or
//                        has entries of its own (those, inheriting the
//                        rest), with the file's encryption and
//                        compression (FileBasicInfo's attributes).
//   carry_storage        POSIX: nothing. Windows: later creations pass
//                        FILE_ATTRIBUTE_ENCRYPTED (NtCreateFile), or turn
//                        on FSCTL_SET_COMPRESSION while the file is empty,
//                        where the volume has it (GetVolumeInformationByHandleW:
//                        FILE_SUPPORTS_ENCRYPTION, FILE_FILE_COMPRESSION);
//                        set_access_list refuses a file that the creation
//                        left plain, stored_like a plain joined file for an
//                        encrypted part.
//   File::try_lock       POSIX: flock, LOCK_SH or LOCK_EX. Windows: LockFileEx
//                        on one byte past the end of any file, with or
//                        without LOCKFILE_EXCLUSIVE_LOCK, and a shared lock
//                        over the data, which another program's exclusive
//                        range lock refuses (kRangeLockedByAnother).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/name.h"

namespace platform {

#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

class File;
class PendingFile;  // pending_file.h

// How a run holds a file it locks: shared for one it only reads, so that
// readers never keep each other out (nor anyone who can read the file and
// takes a shared lock of their own); exclusive for one it replaces or removes.
enum class LockKind { shared, exclusive };

// What a name refers to.
struct FileStatus {
  enum class Kind { missing, regular, directory, link, other, unreachable };
  Kind kind = Kind::missing;
  std::uint64_t size = 0;
  int error = 0;                  // why it is unreachable
  unsigned permissions = 0;       // POSIX permission bits (07777); 0 on Windows
  unsigned owner = 0, group = 0;  // POSIX owner and group; 0 on Windows
  std::uint64_t device = 0, inode = 0;
  static constexpr std::uint64_t kNotKnown = ~std::uint64_t{0};
  std::uint64_t allocated = kNotKnown;  // bytes the file system holds for a regular file
  std::uint64_t links = 1;      // its names: removing one of several gives no space back
  std::uint64_t birth = 0;    // see FileInfo::birth
  bool unchangeable = false;  // immutable or append-only (chattr +i, +a)
  bool mount_point = false;   // something is mounted on the name
  bool read_only = false;     // Windows' read-only attribute
};

// What an open file is, read through its handle.
struct FileInfo {
  bool regular = false;           // a regular file, not a pipe or a device
  std::uint64_t size = 0;         // bytes, for a regular file
  std::uint64_t allocated = 0;    // bytes the file system holds for it: less than size where it has holes
  std::int64_t modified_ns = 0;   // the last change of content, in ns since 1970
  std::int64_t changed_ns = 0;    // the last change of content or status, which nobody can set back
  unsigned permissions = 0;       // POSIX permission bits (07777); 0 on Windows
  unsigned owner = 0, group = 0;  // POSIX owner and group; 0 on Windows
  std::uint64_t device = 0, inode = 0;
  // When the file was made, in ns since 1970, where its file system keeps
  // that (statx's birth time: ext4, XFS, btrfs, tmpfs), else 0. ext4 hands a
  // freed inode number to the next new file at once: the number alone does
  // not tell a file from the one made at its name after it was removed.
  std::uint64_t birth = 0;
};

// Whether there is still the file made as made: the same device, inode and
// birth time (where the file system keeps none, the number alone).
inline bool is_same_file(const FileInfo& made, const FileStatus& there) {
  return there.kind == FileStatus::Kind::regular && there.device == made.device && there.inode == made.inode &&
         there.birth == made.birth;
}

// Whether a file's status before and after a read says its content stayed
// as it was: the same size, modification and change times. The change time
// moves with every write and no one can set it back, as one can the
// modification time (touch -r, rsync -t).
inline bool unchanged(const FileInfo& before, const FileInfo& after) {
  return before.size == after.size && before.modified_ns == after.modified_ns && before.changed_ns == after.changed_ns;
}

// An owner or group that take_ownership_of() leaves alone.
inline constexpr unsigned kKeep = static_cast<unsigned>(-1);

// The reason given for a link at a name that belongs to another user than
// the one running: never one of the system's own numbers.
inline constexpr int kLinkOfAnotherUser = -1001;
// The reason given for a user's own link that leads on through a link of
// another user (POSIX only).
inline constexpr int kLinkOnToAnotherUsersLink = -1002;
// The reason given for a name that is one of Windows' device names (NUL,
// CON, AUX, ...), which names the device in every folder there (Windows
// only). Bit 29 marks a code as an application's, never the system's.
inline constexpr int kReservedDeviceName = 0x20000001;
// The reason given for a name that opens a file under its 8.3 short name,
// whose long name is another (Windows only).
inline constexpr int kShortNameOfAnother = 0x20000002;
// The reason given for a file a range of whose data another program has
// locked, which reading would meet (Windows only).
inline constexpr int kRangeLockedByAnother = 0x20000003;
// The reason given where a new file must be encrypted, as what it is made
// from is, and its folder's volume cannot encrypt (Windows only).
inline constexpr int kCannotEncrypt = 0x20000004;
// The reason given for an encrypted part whose joined file was made plain,
// as the parts it was made by are (Windows only).
inline constexpr int kEncryptedAmongPlain = 0x20000005;

// The longest name of an entry in a folder: 255 bytes on POSIX file systems
// (NAME_MAX), 255 UTF-16 units on NTFS, exFAT and FAT32.
inline constexpr std::size_t kLongestEntry = 255;

// entry cut to at most limit units without splitting a character: a UTF-8
// sequence on POSIX, a surrogate pair on Windows.
Name fit_entry(NameView entry, std::size_t limit = kLongestEntry);

// How a folder compares names (Directory::folder_case()).
enum class FolderCase { sensitive, blind, unknown };

// The platform's own state of an open folder.
struct DirectoryHandle;

// What a folder's file system can still take (Directory::free_space()).
struct FreeSpace {
  std::uint64_t available = 0;      // bytes new files may take
  std::uint64_t block = 1;          // the unit a file's data is allocated in
  std::uint64_t per_file = 0;       // what a new file takes beside its data (an inode made from free space)
  bool given_back_at_once = false;  // a removed file's blocks are free once its last name and handle go
  // Holes are seen (SEEK_HOLE) and kept: a file of this file system copied
  // here takes only the blocks it holds. Not so on FAT and exFAT, which
  // allocate every byte, nor on FUSE file systems that answer SEEK_DATA at
  // any offset, so that every zero of a hole is copied.
  bool keeps_holes = false;
  // New files it can still make, where their number is fixed when it is
  // made (ext2, ext3, ext4, tmpfs); kUnlimited elsewhere.
  static constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};
  std::uint64_t files = kUnlimited;
};

// A lock on a name in a folder, released when the object goes.
class NameLock {
 public:
  NameLock() = default;
  NameLock(NameLock&& other) noexcept;
  NameLock& operator=(NameLock&& other) noexcept;
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;
  ~NameLock();
  // 0 when held, else the reason (is_busy_error() when another holds it).
  int error() const { return error_; }

 private:
  friend class Directory;
  void release();
  NativeHandle handle_{};
  bool held_ = false;
  NativeHandle range_handle_{};  // POSIX: the folder's lock on the name's range
  bool range_held_ = false;
  int error_ = 0;
};

// One entry after the other of a folder, in no given order; closed when the
// object goes. Names that do not start with prefix (compared as the folder
// compares names, case_sensitive) may be left out: the caller still looks
// at each name it gets.
class Listing {
 public:
  explicit Listing(const DirectoryHandle& folder, NameView prefix = {}, bool case_sensitive = true);
  ~Listing();
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  // The next entry's name into entry; false at the end or on error().
  bool next(Name& entry);
  int error() const { return error_; }

 private:
  void* state_ = nullptr;
  int error_ = 0;
};

// An open folder. Copies share the handle; the last one closes it.
class Directory {
 public:
  // Opens the folder path ("" is the current one).
  static Directory open(const Name& path);
  // Opens the folder that holds name.
  static Directory of(const Name& name) { return open(directory_of(name)); }

  explicit operator bool() const { return handle_ != nullptr; }
  int error() const { return error_; }

  // The primitives; entry is a name in this folder, without a directory.

  // Opens an existing file for reading; a directory is refused. A link of
  // another user is refused with kLinkOfAnotherUser, one of the user's own
  // that leads on through another user's link with kLinkOnToAnotherUsersLink. without_waiting opens
  // a FIFO without waiting for its writer.
  File open_for_reading(const Name& entry, bool without_waiting = false) const;
  // Creates entry, failing (is_exists_error) when the name is taken.
  // permissions are POSIX bits, less the umask. With replaces, the file is a
  // temporary one to be renamed over *replaces later: delete-on-close until
  // then where the system allows (Windows; *deleted_on_close says whether it
  // is), and with *replaces's on-disk attributes (Windows: encryption and
  // compression).
  File create_exclusive(const Name& entry, unsigned permissions, const Name* replaces = nullptr,
                        bool* deleted_on_close = nullptr) const;
  // From now on every file this folder creates (create_exclusive, and so
  // create_new and create_pending) is stored as the file that carried
  // (File::access_list) was read from is, from its creation on: Windows
  // creates it encrypted where that file is, as only a file's creation
  // can give encryption, and compressed where that file is and the volume
  // compresses. Calls add up: a file made from several is stored as the
  // most private of them. 0, or kCannotEncrypt where the volume cannot
  // encrypt, nothing changed then. POSIX: 0, nothing to do.
  int carry_storage(const std::string& carried) const;
  // Opens entry, a file this run made and closed, for writing, never
  // through a link; the caller checks that it is still the file made.
  File open_made(const Name& entry) const;
  // Creates a file that no name shows; refused where the system has none.
  File create_unnamed(unsigned permissions) const;
  // Creates a file for the process's own notes, read and written at
  // offsets, that no other program can open by a name and that goes with
  // its handle, however the process ends; refused where none can be made.
  File create_scratch() const;
  // Gives an unnamed file the name entry; fails when it is taken.
  int name_unnamed(File& file, const Name& entry) const;
  // Gives file, made at from, the name to, replacing in one step any file
  // or link already at that name, and closes it. Returns 0 or the reason.
  // Without replace, a name that is taken fails the call (is_exists_error)
  // where the system can say so in the same step, and stays as it is.
  // deleted_on_close: create_exclusive set the file to go with its last
  // handle, which the name lifts (and sets again where it fails).
  int name_pending(File& file, const Name& from, const Name& to, bool replace, bool deleted_on_close) const;
  // Removes entry (a link itself); a folder is refused. 0 or the reason.
  int remove(const Name& entry) const;
  // What entry is; follow looks through a link at what it leads to.
  FileStatus status(const Name& entry, bool follow) const;
  // What this folder itself is.
  FileStatus own_status() const;
  // 0 when new files can be made here, else the reason; probe is a name
  // nothing else uses, for a platform that has to try.
  int probe_writable(const Name& probe) const;
  // 0 when entry could be removed now, else the reason.
  int probe_removable(const Name& entry) const;
  // Takes a lock on entry's name in this folder, which other cleave runs
  // respect, without waiting.
  NameLock lock_name(const Name& entry) const;
  // Carries the mark of where from came from (Windows' Zone.Identifier
  // stream) onto to; nothing where there is no such mark or no streams.
  void carry_origin_mark(const Name& from, File& to) const;
  // The most files worth writing at once in this folder, 0 for no bound
  // but the processors': where a file system serves writes one at a time
  // (FAT's one allocation table, a FUSE daemon, a server), writers at once
  // only wait for each other.
  unsigned writers_it_takes() const;
  // Whether the folder's disk says it seeks (rotational), so that writes
  // that reach it from several files at once cost it a seek each.
  bool on_rotational_disk() const;
  // The longest entry name this folder takes, in units of Name.
  std::size_t longest_entry() const;
  // How this folder compares names: keeping names that differ only in
  // case apart, as one, or not known (it gives no answer).
  FolderCase folder_case() const;
  // What this folder's file system can still take; false where it gives
  // no answer.
  bool free_space(FreeSpace& into) const;
  // Whether a copy from file into a new file here at offsets on a multiple
  // of the block shares file's blocks rather than allocating its own.
  bool shares_blocks_of(const File& file) const;
  // Whether another open file holds entry, so that its removal would not
  // give its blocks back until that one is closed; true where it cannot be
  // told. POSIX: a write lease (F_SETLEASE), which the kernel grants only on
  // a file no other open file description holds. Windows: false, as a run
  // refuses an old part that another program holds before it counts space.
  bool held_open_elsewhere(const Name& entry) const;
  // Whether this folder's file system keeps owners of its own, rather than
  // showing the mount's (uid=) for every file: POSIX: not FAT, exFAT, NTFS,
  // SMB nor FUSE; Windows: true.
  bool keeps_owners() const;
  // Forces the entries made in this folder to disk. 0 or the reason.
  int sync_entries() const;

  // Shared policy, written once over the primitives.

  // Creates entry as a new file, never writing through a file or link already there:
  // a link or a file in its place is removed first (a folder is an error),
  // and the creation is retried when something took the name in between.
  File create_new(const Name& entry, unsigned permissions) const;
  // Creates a file that no name shows until publish_as(): unnamed where the
  // file system allows, else under a temporary name beside target that
  // nothing else picks and that discard() removes.
  // named: under a temporary name at once, for a file that will replace
  // another (an unnamed one would take two links to do that).
  PendingFile create_pending(const Name& target, unsigned permissions, bool named = false) const;
  // Removes the pending files of targets (create_pending's temporary names
  // beside them) that runs killed before they could remove them left: only
  // the user's own regular files (where the file system keeps no owners,
  // those that show the owner keep shows), never a link, and only those no run holds
  // (each run holds its pending file's lock), compared by name as the
  // folder compares names; keep ("" for none) is never removed. The caller
  // holds the name lock of every target's set, so no run on it is still
  // working. Returns how many went.
  std::size_t remove_abandoned_pending(const std::vector<Name>& targets, const Name& keep, bool case_sensitive) const;
  // Calls each with every entry name, or at least with every one that
  // starts with prefix (as Listing). Returns 0 or the reason the folder
  // could not be read; the listing is closed however each leaves.
  int list(const std::function<void(const Name&)>& each, NameView prefix = {}, bool case_sensitive = true) const;
  // 0 when new files can be made here, else the reason.
  int check_writable() const;
  // 0 when entry is short enough for this folder, else the reason its
  // creation would fail with.
  int check_name_length(const Name& entry) const;

  const DirectoryHandle& handle() const { return *handle_; }

 private:
  std::shared_ptr<DirectoryHandle> handle_;
  int error_ = 0;
};

enum class Operation;  // fault_plan.h

// An open file, closed when the object goes. A file that failed to open is
// false and keeps the system's reason. A run's pending output is a
// PendingFile (pending_file.h), which holds one.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  explicit operator bool() const { return open_; }
  int error() const { return error_; }
  NativeHandle handle() const { return handle_; }

  // What the open file is. False with error() set on failure.
  bool info(FileInfo& into) const;
  // info(), its answer kept with the file for kept_info().
  bool keep_info(FileInfo& into);
  // The status keep_info() read, or (POSIX) the one open_for_reading read
  // as it opened the file: asked once, not again by the calls that need the
  // file's bits and group (keep_group) nor by a join's first look at a part.
  // False where none is kept, or where a call through this object has
  // changed the file's mode, owner, group or access list since. Later
  // writes are not in it: its size and times are those of that moment.
  bool kept_info(FileInfo& into) const;
  // Takes an advisory lock that other cleave runs respect, without waiting:
  // a shared one goes with other shared ones, an exclusive one with none.
  // Returns 0, or the system's reason (is_busy_error() when another holds it).
  int try_lock(LockKind kind);
  // Writes size bytes of data at offset at, all of them or false with
  // error() set; the file position is not used, so threads may share it.
  bool write_at(std::uint64_t at, const void* data, std::size_t size);
  // Reads up to size bytes at offset at into data; got is how many came
  // (fewer only at the end). False with error() set on failure.
  bool read_at(std::uint64_t at, void* data, std::size_t size, std::size_t& got);
  // Sets the file's length, extending it with a hole or cutting it.
  bool set_length(std::uint64_t length);
  // Gives the file replaced's permission bits without setuid, setgid and
  // sticky, and, where the process may, replaced's owner and group; an
  // owner or group of kKeep is left as it is.
  bool take_ownership_of(const FileInfo& replaced);
  // Gives the file the group group where the process may, then adds the
  // group permission bits of group_bits; where it may not and the file has
  // another group, or group is kKeep (no one group reads what the file
  // holds), takes the group's permissions away, so that no group reads what
  // it could not read before (a setgid folder gives new files its own
  // group). POSIX; nothing on Windows.
  bool keep_group(unsigned group, unsigned group_bits = 0);
  // Takes away every permission bit not in allowed (POSIX; Windows keeps
  // what the folder gives).
  bool narrow_permissions(unsigned allowed);
  // The file's access list beyond its permission bits into into (POSIX:
  // the system.posix_acl_access attribute, as the system stores it); empty
  // where it has none or its file system keeps none. Windows: the DACL
  // where its owner set one, and the file's encryption and compression.
  // False with error() set when the list could not be read.
  bool access_list(std::string& into);
  // Gives the file the access list acl, its permission bits kept no wider
  // than they were and within allowed; an empty acl removes the list the
  // file took from its folder's default one (then the bits are narrowed to
  // allowed), and does nothing more where there is none. Where the file
  // system takes no list, the file keeps only its owner's bits, which no
  // list entry could have narrowed. Windows: the DACL, before the file's
  // first byte; a file that had to be created encrypted and is not is
  // refused.
  bool set_access_list(const std::string& acl, unsigned allowed = 07777);
  // False, with error() kEncryptedAmongPlain, where the file carried
  // (File::access_list) was read from is encrypted and this one is not, so
  // that its bytes must not be written here (Windows); POSIX: always true.
  bool stored_like(const std::string& carried);
  // Where the file's list names users or groups and its group bits (the
  // list's mask) have been narrowed to none, takes the others' bits away
  // too: the kernel then passes the list by and lets a user it names, whom
  // it shut out, read as one of the others. POSIX; nothing on Windows.
  bool keep_list_heeded();
  // Sets the permission bits to exactly permissions (POSIX; Windows keeps
  // what the folder gives).
  bool set_permissions(unsigned permissions);
  // Where the file system keeps no permission bits, owners or access lists
  // (FAT, exFAT, NTFS, SMB, FUSE) and refuses a change of them, the calls
  // above go on when the bits the file reads back give no one reading or
  // writing beyond ceiling: the mount's options decide who may read there.
  // The owner's own bits until told otherwise. None of them makes a change
  // that is already there. POSIX; nothing on Windows.
  void accept_unkept_modes_within(unsigned ceiling) { unkept_ceiling_ = ceiling; }
  // Forces the content, and the size that covers it, to the disk (POSIX:
  // fdatasync, which leaves out times that no read needs; Windows:
  // FlushFileBuffers).
  bool sync();
  // Closes now, reporting a failure the system reports only on close.
  bool close();
  // Another handle of the same open file, closed when the result goes; a
  // false one with the reason where none can be had (the limit of open
  // files). POSIX: fcntl(F_DUPFD_CLOEXEC). Windows: DuplicateHandle.
  File duplicate() const;

 private:
  friend class Directory;
  // The test programs make files by path and from a native handle, through
  // this struct of files_for_tests.h alone, which cleave never defines nor
  // links: cleave itself opens every name through a Directory.
  friend struct FilesForTests;
  File(NativeHandle handle, bool open, int error) : handle_(handle), open_(open), error_(error) {}
  static File failed(int error) { return File(NativeHandle{}, false, error); }
  bool fail();
  // True, with error() set to the plan's reason, when the fault plan fails
  // this call of op; for the calls that report through error().
  bool fails_as_planned(Operation op);
  // Sets the bits to wanted where current are not those (POSIX).
  bool change_mode(unsigned current, unsigned wanted);
  // Forgets the kept status, as a call is about to change the file.
  void forget_info() { kept_known_ = false; }
  NativeHandle handle_{};
  bool open_ = false;
  int error_ = 0;
  unsigned unkept_ceiling_ = 0700;  // see accept_unkept_modes_within()
  bool kept_known_ = false;         // see kept_info()
  FileInfo kept_;
};

// The system's reasons, as shared code needs to tell them apart.
bool is_busy_error(int error);     // a lock that another process holds
bool is_exists_error(int error);   // a name that is taken
bool is_missing_error(int error);  // a name that is not there
int directory_error();             // a folder where a file must be (EISDIR)
int not_permitted_error();         // EPERM: the flags or the folder forbid it
int mount_point_error();           // EBUSY: something is mounted there
int name_too_long_error();         // ENAMETOOLONG
int file_too_large_error();        // EFBIG: past the limit of file size

// What stands in the way of putting a new file at a name, checked before
// any work so that a run bound to fail changes nothing.
struct Obstacle {
  enum class Kind { none, directory, read_only, in_use, unreachable };
  Kind kind = Kind::none;
  int error = 0;  // the system's reason, for directory and unreachable
};

// Nothing when entry is free or can be replaced by a new file; otherwise a
// folder, a read-only file or one open in another program (Windows), or
// the reason it cannot be replaced: another user's file in a sticky folder,
// an immutable or append-only file, a mount point, or the reason entry
// cannot be looked at. there is folder.status(entry, false), which the
// caller has looked at already: each name is looked at once.
Obstacle obstacle_to_replacing(const Directory& folder, const Name& entry, const FileStatus& there);

// Whether user surely reads a file of file's owner, group and permission
// bits with the access list acl (as File::access_list gives it): her own
// entry, the owner's where she owns it, and as her other groups are not
// known, only where every group entry and the others' read. False for a
// list this code cannot read, and always on Windows, which has no such bits.
bool user_reads(const FileInfo& file, const std::string& acl, unsigned user);
// Whether every member of group surely reads such a file: the owner, any
// named user (either may be a member) and the group's own entry read, or
// where it has none, every group entry and the others' do. False on Windows.
bool group_reads(const FileInfo& file, const std::string& acl, unsigned group);

// The user the process runs as (POSIX effective user; 0 on Windows).
unsigned current_user();

// The permission bits that new files do not get (POSIX: the umask; 0 on
// Windows).
unsigned creation_mask();

// What name is, a link looked through; the folder of name opened for the
// call (the entry's one look at what a user named before a run).
FileStatus status_of(const Name& name);

// The most files the process may hold open at once, as it was started
// (POSIX: the soft RLIMIT_NOFILE; Windows: a figure no run reaches).
std::uint64_t open_file_limit();

// The largest file the process may write, as it was started (POSIX: the
// soft RLIMIT_FSIZE; Windows has no such limit: the largest figure).
std::uint64_t file_size_limit();

// file_too_large_error() when a file of bytes would outgrow the limit of
// file size, else 0: a run asks before it writes, so that one bound to fail
// changes nothing.
int size_refused(std::uint64_t bytes);

// How many files a run may keep open for later beside the ones it needs
// (the join's parts opened ahead, the split's parts waiting for their
// writeback): wanted at most, fewer under a low limit of open files, 0 when
// the limit leaves no room beyond the run's own files.
std::size_t files_to_spare(std::size_t wanted);

}  // namespace platform
