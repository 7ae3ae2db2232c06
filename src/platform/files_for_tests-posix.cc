// Conveniences that only the tests use, linked into the test programs and
// never into cleave: opening a file for writing by path, a temporary file
// by name, a file's size or emptying it through a handle.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"

namespace platform {

File File::open_for_writing(const Name& name) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  return File(fd, true, 0);
}

File File::create_temporary_beside(const Name& target, Name& temp_name) {
  Name pattern = directory_of(target) + fit_entry(file_name_of(target), kLongestEntry - 22) + ".cleave-partial-XXXXXX";
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return failed(errno);
  temp_name = pattern;
  return File(fd, true, 0);
}

bool File::regular_size(std::uint64_t& size) const {
  struct stat info {};
  if (::fstat(handle_, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

bool File::truncate() { return ::ftruncate(handle_, 0) == 0 || fail(); }

int is_a_directory_error() { return directory_error(); }

}  // namespace platform
