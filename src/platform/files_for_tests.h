// Conveniences that only the test programs use and link
// (files_for_tests*.cc): those by path open the folder of their name for
// the one call. cleave itself opens its folder once and works through that
// handle.
#pragma once

#include <functional>

#include "platform/files.h"
#include "platform/pending_file.h"

namespace platform {

// An existing file opened for reading (Directory::open_for_reading).
File open_file_for_reading(const Name& name, bool without_waiting = false);
// A file opened for writing at its start, made where it is missing; what it
// held stays until written over.
File open_file_for_writing(const Name& name);
// A new file at name (Directory::create_new).
File create_new_file(const Name& name, unsigned permissions);
// A pending file beside target (Directory::create_pending).
PendingFile create_pending_beside(const Name& target, unsigned permissions);
// A regular file's size, read through its handle; false for any other file.
bool regular_size(const File& file, std::uint64_t& size);
// A file that failed to open, with the reason error.
File failed_file(int error);
// What name is, a link itself not looked through.
FileStatus link_status_of(const Name& name);
// What stands in the way of putting a new file at name.
Obstacle obstacle_to_replacing(const Name& name);
// 0 when new files can be made in the folder of name, else the reason.
int check_folder_writable(const Name& name);
// Carries the mark of where from came from onto to.
void carry_origin_mark(const Name& from, File& to);
// Removes name (a link itself). 0 or the reason.
int remove_name(const Name& name);
// Calls each with every entry of the folder directory. 0 or the reason.
int list_directory(const Name& directory, const std::function<void(const Name&)>& each);
// The reason given for a folder where a file must be: directory_error().
int is_a_directory_error();

// How the functions above make a File, which only a Directory makes in cleave.
struct FilesForTests {
  static File made(NativeHandle handle, bool open, int error) { return File(handle, open, error); }
};

}  // namespace platform
