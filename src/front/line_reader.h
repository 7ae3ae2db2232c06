// Reads answers line by line from a descriptor, through a small buffer that
// lives as long as the reader, so bytes typed ahead answer the next question.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace front {

class ConsoleLineReader {
 public:
  // The size of one read from the console.
  static constexpr std::size_t kBufferSize = 42;
  // One read of at most capacity bytes: the count, 0 at the end, -1 on failure.
  using ReadChunk = std::function<long long(char* into, std::size_t capacity)>;

  explicit ConsoleLineReader(ReadChunk read) : read_(std::move(read)) {}

  // The next line without its line-feed; an unfinished last line as it is;
  // nothing when input ended, or a read failed, before any byte of a line.
  std::optional<std::string> read_line();

  // True when the input ended through a failed read rather than its end.
  bool failed() const { return failed_; }

 private:
  bool refill();

  ReadChunk read_;
  char buffer_[kBufferSize] = {};
  std::size_t count_ = 0;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace front
