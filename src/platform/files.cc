#include "platform/files.h"

#include <utility>

namespace platform {

File::File(File&& other) noexcept
    : handle_(other.handle_),
      open_(std::exchange(other.open_, false)),
      error_(other.error_),
      pending_name_(std::move(other.pending_name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    open_ = std::exchange(other.open_, false);
    error_ = other.error_;
    pending_name_ = std::move(other.pending_name_);
  }
  return *this;
}

File::~File() { close(); }

}  // namespace platform
