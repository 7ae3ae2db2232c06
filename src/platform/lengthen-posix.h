// Lengthening a file over a hole, shared by the POSIX file and copy layers.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

// Lengthens the regular file fd from old_length to length (longer), the new
// end a hole; 0 or the system's reason. XFS allocates ahead past the end of
// a file that writes lengthen (its speculative preallocation, up to
// gigabytes), and a length set over those blocks keeps them inside the
// file: a 9 MB file of 2 MB data came out taking 4 MB. They are punched
// out, one call more; where punching is not supported the bytes read as
// zeros all the same.
inline int lengthen_over_a_hole(int fd, off_t old_length, off_t length) {
  if (::ftruncate(fd, length) != 0) return errno;
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, old_length, length - old_length) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    return errno;
  return 0;
}

}  // namespace platform
