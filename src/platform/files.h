// Open files and the few operations on names that splitting and joining need.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/name.h"

namespace platform {

#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

// What a name refers to, following links; a link that leads nowhere exists
// but cannot be opened.
struct FileStatus {
  enum class Kind { missing, regular, directory, other, unreachable };
  Kind kind = Kind::missing;
  std::uint64_t size = 0;
  int error = 0;                  // why it is unreachable
  unsigned permissions = 0;       // POSIX permission bits (07777); 0 on Windows
  unsigned owner = 0, group = 0;  // POSIX owner and group; 0 on Windows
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
};

// An owner or group that take_ownership_of() leaves alone.
inline constexpr unsigned kKeep = static_cast<unsigned>(-1);

// An open file, closed when the object goes. A file that failed to open is
// false and keeps the system's reason.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens an existing file for reading; a directory is refused. A part is
  // opened without waiting, so that a FIFO planted in a set cannot hang the
  // join; a source that is a FIFO waits for its writer.
  static File open_for_reading(const Name& name, bool without_waiting = false);
  // Opens a file for writing, creating it when absent; the content stays
  // until truncate(), so the caller can look at what it opened first.
  static File open_for_writing(const Name& name);
  // Creates a new file beside target under a name nothing else picks;
  // its name is stored into temp_name.
  static File create_temporary_beside(const Name& target, Name& temp_name);
  // Creates name as a new file, never writing through what stands there:
  // a link or a file in its place is removed first (a folder is an error),
  // and the creation is exclusive, retried when something took the name in
  // between. permissions are POSIX bits, less the umask; Windows ignores them.
  static File create_new(const Name& name, unsigned permissions);
  // Creates a file that no name shows until publish_as(): unnamed where the
  // file system allows (O_TMPFILE), else under a temporary name beside
  // target that nothing else picks and that discard() removes.
  static File create_pending_beside(const Name& target, unsigned permissions);

  explicit operator bool() const { return open_; }
  int error() const { return error_; }
  NativeHandle handle() const { return handle_; }

  // True when name refers to this file (a hard or symbolic link to it).
  bool same_file_as(const Name& name) const;
  // The size of a regular file; false for pipes and devices.
  bool regular_size(std::uint64_t& size) const;
  // Empties the file. False with error() set on failure.
  bool truncate();
  // What the open file is. False with error() set on failure.
  bool info(FileInfo& into) const;
  // Takes an advisory lock that other cleave runs respect, without waiting.
  // Returns 0, or the system's reason (EWOULDBLOCK when another holds it).
  int try_lock();
  // Sets the file's length, extending it with a hole or cutting it.
  bool set_length(std::uint64_t length);
  // Gives a pending file the name target, replacing what stands there in
  // one step (a link itself, never what it points to), and closes it.
  // Returns 0 or the reason.
  int publish_as(const Name& target);
  // Removes the temporary name of a pending file that was not published;
  // the destructor does it too, so that no way out leaves one behind.
  void discard();
  // Gives the file replaced's permission bits without setuid, setgid and
  // sticky, and, where the process may, replaced's owner and group; an
  // owner or group of kKeep is left as it is.
  bool take_ownership_of(const FileInfo& replaced);
  // Takes away every permission bit not in allowed (POSIX; Windows keeps
  // what the folder gives).
  bool narrow_permissions(unsigned allowed);
  // Forces the content to the disk.
  bool sync();
  // Closes now, reporting a failure the system reports only on close.
  bool close();

 private:
  File(NativeHandle handle, bool open, int error) : handle_(handle), open_(open), error_(error) {}
  bool fail();
  NativeHandle handle_{};
  bool open_ = false;
  int error_ = 0;
  bool pending_ = false;       // made by create_pending_beside and not yet published
  Name pending_name_;          // the temporary name of a pending file, if it has one
  bool deletion_set_ = false;  // Windows: the system deletes the pending file on close
};

// What name refers to.
FileStatus status_of(const Name& name);

// What name itself is, a link not followed: a link counts as other.
FileStatus link_status_of(const Name& name);

// What stands in the way of putting a new file at a name, checked before
// any work so that a run bound to fail changes nothing.
struct Obstacle {
  enum class Kind { none, directory, read_only, in_use, unreachable };
  Kind kind = Kind::none;
  int error = 0;  // the system's reason, for directory and unreachable
};

// Nothing when name is free or can be replaced by a new file; otherwise a
// folder, a read-only file or one open in another program (Windows), or
// the reason name cannot be looked at.
Obstacle obstacle_to_replacing(const Name& name);

// 0 when new files can be made beside name (in its folder), else the reason.
int check_folder_writable(const Name& name);

// 0 when the last component of name is short enough for its folder (255
// bytes on most POSIX file systems, 255 UTF-16 units on Windows), else the
// reason the creation would fail with.
int check_name_length(const Name& name);

// Carries the mark of where from came from (Windows' Zone.Identifier
// stream) onto to; does nothing where there is no such mark or no streams.
void carry_origin_mark(const Name& from, File& to);

// The system's reason for a folder where a file must be (EISDIR).
int is_a_directory_error();

// The system's reason for a lock that another process holds.
bool is_busy_error(int error);

// Removes the name (a link itself, never what it points to). Returns 0 or
// the system's reason.
int remove_name(const Name& name);

// Calls each with every entry name of directory ("" is the current one).
// Returns 0 or the reason the directory could not be read.
int list_directory(const Name& directory, const std::function<void(const Name&)>& each);

}  // namespace platform
