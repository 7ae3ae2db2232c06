// A file that no name shows until it is published (Directory::create_pending):
// the output of a run, which takes its name only once every byte is in, in
// one step (an atomic rename, or a link of an unnamed file). The open
// handle is a plain File; what makes it pending, and how it is published
// or discarded, is kept here. A run's pending output is owned by its Run,
// which discards it first in its undo; a split's part that is to replace an
// old one is owned by the worker that writes it, and a way out of that
// worker discards it as the object goes.
#pragma once

#include "platform/files.h"

namespace platform {

class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Discards a file that was not published, so that no way out leaves one
  // behind.
  ~PendingFile();

  // Whether the file is open: false where it could not be made (error()
  // says why), and once closed, published or not (is_pending()).
  explicit operator bool() const { return static_cast<bool>(file_); }
  // Made and neither published nor discarded: its handle may already be
  // closed (POSIX closes it before a rename that may still fail).
  bool is_pending() const { return pending_; }
  int error() const { return file_.error(); }
  // The open file, written like any other.
  File& file() { return file_; }
  const File& file() const { return file_; }

  // Gives the pending file the name target in the folder it was made in (a
  // directory given with target is not looked at), replacing in one step
  // the file or link already at that name (a link itself, never what it points to), and closes
  // it. Returns 0 or the reason. Without replace, for a name found free,
  // one that something has taken since fails the call (is_exists_error)
  // and stays; the file stays pending.
  int publish_as(NameView target, bool replace = true);
  // The temporary name the pending file has, "" where it has none (unnamed).
  const Name& temporary_name() const { return entry_; }
  // Whether a kill can leave the pending file under its temporary name:
  // not where the system deletes it with its last handle (Windows).
  bool may_outlive_its_run() const { return !entry_.empty() && !deleted_on_close_; }
  // Removes the temporary name of a pending file that was not published,
  // and closes it. False where a file stays under the temporary name (its
  // removal refused, or another file found there).
  bool discard();

 private:
  friend class Directory;
  // Notes the identity of the file, read once it is made, so that a name
  // is removed later only while this file stands at it.
  void remember_identity();
  bool is_mine(const FileStatus& there) const;
  File file_;
  bool pending_ = false;           // made and not yet published
  Name entry_;                     // its temporary name, if it has one
  bool known_ = false;             // whether its identity, below, was read
  FileInfo identity_;
  Directory folder_;               // the folder it was made in
  bool deleted_on_close_ = false;  // Windows: the system deletes the file on close
};

}  // namespace platform
