// A test's hand in the file system's answers: the Nth call of a named
// operation fails with the reason the test chooses, in-process, the way
// SQLite's test VFS wraps the real one. The file primitives ask just before
// their system call (files-posix.cc, files-win32.cc), and the copy engine
// (copy.cc) before each block and stream read it hands to its primitives,
// so that the fault table runs against each platform; a Windows primitive that makes no call asks nothing: Windows has no
// unnamed files to make or link, and its layer reads and sets no access
// list and syncs no folder. The reason is the platform's own:
// an errno on POSIX, a GetLastError code on Windows.
// With no plan set, as in the product, every call goes ahead at the cost of
// one relaxed load. A copy asks before each block it reads and writes, so
// that a failure can land in the middle of a file as well as at its start.
#pragma once

#include <functional>

namespace platform {

// The operations a plan can fail: open (for reading, and Windows' look at
// whether a name can be removed now; POSIX makes no call for that), create
// (a named file, and the check that the folder takes new files),
// create_unnamed, link (naming an unnamed file), rename (a pending file
// over its target), remove, status, list (a folder), lock (a name or a
// file), write (a copy's block or a positioned write), sync (a file's or
// a folder's entries), access_list (reading or setting a file's access
// list), read (a copy's block or a positioned read), info (the status of
// an open file), close (the error some file systems, NFS, report only
// then), set_length, permissions (its bits, owner or group), duplicate (a
// second handle), scratch (a file for the process's own notes), writeback
// (the start of a finished part's writeback, whose failure only leaves the
// writing to the system's own schedule).
enum class Operation {
  open,
  create,
  create_unnamed,
  link,
  rename,
  remove,
  status,
  list,
  lock,
  write,
  sync,
  access_list,
  read,
  info,
  close,
  set_length,
  permissions,
  duplicate,
  scratch,
  writeback,
  count  // not an operation: how many there are, kept last
};

// How many operations a plan can fail, for tables indexed by them.
inline constexpr int kOperations = static_cast<int>(Operation::count);

// Returns 0 to let the call go ahead, or the reason to fail it with. Called
// from any thread the work runs on.
using FaultPlan = std::function<int(Operation)>;

// Sets the plan (an empty one for none). For tests only.
void set_fault_plan(FaultPlan plan);

// The reason to fail a call of op with, 0 to go ahead.
int planned_fault(Operation op);

}  // namespace platform
