// The conveniences by path of files_for_tests.h, the same on
// every platform: each opens the folder of its name for the one call and
// then does what a run does through its folder.
#include "platform/files_for_tests.h"

namespace platform {

// Each call splits its path in two: Directory::of opens the folder and file_name_of gives the
// entry used inside it. When the folder cannot be opened, its error comes back in whatever form
// the return type allows: a failed File or PendingFile, a status, an obstacle or a plain int.
File open_file_for_reading(const Name& name, bool without_waiting) {
  Directory folder = Directory::of(name);
  if (!folder) return failed_file(folder.error());
  return folder.open_for_reading(file_name_of(name), without_waiting);
}

File create_new_file(const Name& name, unsigned permissions) {
  Directory folder = Directory::of(name);
  if (!folder) return failed_file(folder.error());
  return folder.create_new(file_name_of(name), permissions);
}

PendingFile create_pending_beside(const Name& target, unsigned permissions) {
  Directory folder = Directory::of(target);
  if (!folder) {
    PendingFile failed;
    // The error travels in the File of an otherwise empty PendingFile.
    failed.file() = failed_file(folder.error());
    return failed;
  }
  return folder.create_pending(file_name_of(target), permissions);
}

File failed_file(int error) { return FilesForTests::made(NativeHandle{}, false, error); }

FileStatus link_status_of(const Name& name) {
  Directory folder = Directory::of(name);
  if (folder) return folder.status(file_name_of(name), false);
  FileStatus status;
  // In a missing folder the name is missing too; after any other failure nothing is known of the
  // name, so it counts as unreachable.
  status.kind = is_missing_error(folder.error()) ? FileStatus::Kind::missing : FileStatus::Kind::unreachable;
  status.error = folder.error();
  return status;
}

Obstacle obstacle_to_replacing(const Name& name) {
  Directory folder = Directory::of(name);
  if (!folder)
    return is_missing_error(folder.error()) ? Obstacle{} : Obstacle{Obstacle::Kind::unreachable, folder.error()};
  const Name entry = file_name_of(name);
  // Calls the overload taking a folder, not this function again; false keeps a link from being
  // followed.
  return obstacle_to_replacing(folder, entry, folder.status(entry, false));
}

int check_folder_writable(const Name& name) {
  Directory folder = Directory::of(name);
  return folder ? folder.check_writable() : folder.error();
}

void carry_origin_mark(const Name& from, File& to) {
  // A folder that fails to open leaves to untouched, and the caller is not told.
  if (Directory folder = Directory::of(from)) folder.carry_origin_mark(file_name_of(from), to);
}

int remove_name(const Name& name) {
  Directory folder = Directory::of(name);
  return folder ? folder.remove(file_name_of(name)) : folder.error();
}

int list_directory(const Name& directory, const std::function<void(const Name&)>& each) {
  // Uses open rather than of, which would give the folder holding directory.
  Directory folder = Directory::open(directory);
  return folder ? folder.list(each) : folder.error();
}

int is_a_directory_error() { return directory_error(); }

}  // namespace platform
