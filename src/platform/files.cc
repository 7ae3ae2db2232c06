#include "platform/files.h"

#include <utility>

namespace platform {

File::File(File&& other) noexcept
    : handle_(other.handle_),
      open_(std::exchange(other.open_, false)),
      error_(other.error_),
      pending_(std::exchange(other.pending_, false)),
      pending_name_(std::move(other.pending_name_)),
      deletion_set_(std::exchange(other.deletion_set_, false)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    discard();
    close();
    handle_ = other.handle_;
    open_ = std::exchange(other.open_, false);
    error_ = other.error_;
    pending_ = std::exchange(other.pending_, false);
    pending_name_ = std::move(other.pending_name_);
    deletion_set_ = std::exchange(other.deletion_set_, false);
  }
  return *this;
}

File::~File() {
  discard();
  close();
}

}  // namespace platform
