#include "platform/files.h"

#include <utility>

namespace platform {

File::File(File&& other) noexcept
    : handle_(other.handle_), open_(std::exchange(other.open_, false)), error_(other.error_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    open_ = std::exchange(other.open_, false);
    error_ = other.error_;
  }
  return *this;
}

File::~File() { close(); }

}  // namespace platform
