// The conveniences that only the tests use and that differ per platform,
// linked into the test programs and never into cleave: opening a file for
// writing by path, and a file's size through its handle.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files_for_tests.h"

namespace platform {

File open_file_for_writing(const Name& name) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return failed_file(errno);
  return FilesForTests::made(fd, true, 0);
}

bool regular_size(const File& file, std::uint64_t& size) {
  struct stat info {};
  if (::fstat(file.handle(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  size = static_cast<std::uint64_t>(info.st_size);
  return true;
}


}  // namespace platform
