#include "front/line_reader.h"

#include <cstring>

namespace front {

bool ConsoleLineReader::refill() {
  long long n = read_(buffer_, kBufferSize);
  // A failed read is an end of input; its count is never taken for data.
  if (n < 0) failed_ = true;
  count_ = n > 0 ? static_cast<std::size_t>(n) : 0;
  pos_ = 0;
  return count_ > 0;
}

std::optional<std::string> ConsoleLineReader::read_line() {
  std::optional<std::string> line;
  for (;;) {
    if (pos_ >= count_ && !refill()) return line;
    const char* start = buffer_ + pos_;
    std::size_t available = count_ - pos_;
    const void* feed = std::memchr(start, '\n', available);
    std::size_t taken = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) : available;
    if (!line) line.emplace();
    line->append(start, taken);
    pos_ += taken;
    if (feed) {
      ++pos_;  // the line-feed is consumed, not returned
      return line;
    }
  }
}

}  // namespace front
