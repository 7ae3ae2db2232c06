#include <errno.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/copy.h"
#include "platform/signals.h"

namespace platform {
namespace {

// In-kernel calls move this much at a time, so an interruption or a progress
// report is never far away; the user-space fallback goes through one buffer.
constexpr std::uint64_t kKernelBlock = std::uint64_t{8} << 20;
constexpr std::size_t kBufferSize = std::size_t{256} << 10;
alignas(4096) char buffer[kBufferSize];

// Tried in this order. copy_file_range shares extents on copy-on-write file
// systems; sendfile covers file systems that refuse it; splice takes a pipe.
// Any of them may decline (or report 0 where the next one would find data),
// so the next one takes over, down to read and write, which is always right.
enum class Way { copy_range, send, splice_pipe, user_space };

bool is_pipe(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

Way next_way(Way way, int from) {
  switch (way) {
    case Way::copy_range:
      return Way::send;
    case Way::send:
      return is_pipe(from) ? Way::splice_pipe : Way::user_space;
    default:
      return Way::user_space;
  }
}

ssize_t kernel_copy(Way way, int from, int to, std::size_t want) {
  switch (way) {
    case Way::copy_range:
      return ::copy_file_range(from, nullptr, to, nullptr, want, 0);
    case Way::send:
      return ::sendfile(to, from, nullptr, want);
    default:
      return ::splice(from, nullptr, to, nullptr, want, SPLICE_F_MOVE);
  }
}

// Writes all of data; a short write is continued where it stopped.
CopyResult::Stop write_all(int to, const char* data, std::size_t size, int& error) {
  while (size > 0) {
    ssize_t n = ::write(to, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      if (interrupted()) return CopyResult::Stop::interrupted;
    } else {
      error = n < 0 ? errno : ENOSPC;
      return CopyResult::Stop::write_failed;
    }
  }
  return CopyResult::Stop::limit;
}

}  // namespace

CopyResult copy_bytes(File& from, File& to, std::uint64_t limit, const CopyProgress& progress) {
  CopyResult result;
  const int in = from.handle();
  const int out = to.handle();
  Way way = Way::copy_range;
  while (result.copied < limit) {
    if (interrupted()) {
      result.stop = CopyResult::Stop::interrupted;
      return result;
    }
    std::uint64_t left = limit - result.copied;
    ssize_t n;
    if (way != Way::user_space) {
      n = kernel_copy(way, in, out, static_cast<std::size_t>(std::min(left, kKernelBlock)));
      if (n <= 0 && !(n < 0 && errno == EINTR)) {
        way = next_way(way, in);
        continue;
      }
    } else {
      n = ::read(in, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(left, kBufferSize)));
      if (n == 0) {
        result.stop = CopyResult::Stop::end_of_source;
        return result;
      }
      if (n < 0 && errno != EINTR) {
        result.stop = CopyResult::Stop::read_failed;
        result.error = errno;
        return result;
      }
      if (n > 0) {
        auto stop = write_all(out, buffer, static_cast<std::size_t>(n), result.error);
        if (stop != CopyResult::Stop::limit) {
          result.stop = stop;
          return result;
        }
      }
    }
    if (n > 0) {
      result.copied += static_cast<std::uint64_t>(n);
      if (progress) progress(result.copied);
    }
  }
  return result;
}

CopyResult copy_range(File& from, std::uint64_t from_offset, File& to, std::uint64_t to_offset, std::uint64_t limit,
                      const CopyProgress& progress) {
  CopyResult result;
  const int in = from.handle();
  const int out = to.handle();
  bool in_kernel = true;
  std::unique_ptr<char[]> own_buffer;  // one per call, so that calls can run at once
  while (result.copied < limit) {
    if (interrupted()) {
      result.stop = CopyResult::Stop::interrupted;
      return result;
    }
    std::uint64_t left = limit - result.copied;
    auto in_at = static_cast<off_t>(from_offset + result.copied);
    auto out_at = static_cast<off_t>(to_offset + result.copied);
    ssize_t n;
    if (in_kernel) {
      n = ::copy_file_range(in, &in_at, out, &out_at, static_cast<std::size_t>(std::min(left, kKernelBlock)), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == ENOSPC || errno == EFBIG || errno == EDQUOT || errno == EIO)) {
        result.stop = CopyResult::Stop::write_failed;
        result.error = errno;
        return result;
      }
      if (n <= 0) {
        // Declined, or 0 where a plain read might still find data (procfs):
        // the user-space copy decides.
        in_kernel = false;
        continue;
      }
    } else {
      if (!own_buffer) own_buffer.reset(new char[kBufferSize]);
      n = ::pread(in, own_buffer.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kBufferSize)), in_at);
      if (n == 0) {
        result.stop = CopyResult::Stop::end_of_source;
        return result;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        result.stop = CopyResult::Stop::read_failed;
        result.error = errno;
        return result;
      }
      for (ssize_t done = 0; done < n;) {
        ssize_t wrote = ::pwrite(out, own_buffer.get() + done, static_cast<std::size_t>(n - done), out_at + done);
        if (wrote > 0) {
          done += wrote;
        } else if (wrote < 0 && errno == EINTR) {
          if (interrupted()) {
            result.stop = CopyResult::Stop::interrupted;
            return result;
          }
        } else {
          result.stop = CopyResult::Stop::write_failed;
          result.error = wrote < 0 ? errno : ENOSPC;
          return result;
        }
      }
    }
    result.copied += static_cast<std::uint64_t>(n);
    if (progress) progress(result.copied);
  }
  return result;
}

}  // namespace platform
