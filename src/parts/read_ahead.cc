#include "parts/read_ahead.h"

#include <algorithm>
#include <exception>

#include "platform/copy.h"
#include "platform/workers.h"

namespace parts {
namespace {

// How many bytes of parts are asked for ahead of the copy, and in how many
// parts at most: a cold join of 256 MiB in 4096-byte parts took 4.1-8.0 s
// opening each part as it came and 3.2 s with part i + 16 opened and hinted
// ahead. For large parts the bytes bound the window (two 15 MiB parts), so
// that the page cache is not filled far ahead of the copy.
constexpr std::uint64_t kAheadBytes = 32 << 20;
constexpr std::uint64_t kMostParts = 16;

// The parts opened ahead: fewer under a low limit of open files, none
// where it leaves no room beyond the run's own files.
std::size_t window_for(std::uint64_t part_size) {
  const auto wanted = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(kAheadBytes / std::max<std::uint64_t>(part_size, 1), 1, kMostParts));
  return platform::files_to_spare(wanted);
}

}  // namespace

PartReadAhead::PartReadAhead(PartIndex first, PartIndex last, std::uint64_t part_size, Opener open)
    : last_(last),
      part_size_(part_size),
      open_(std::move(open)),
      slots_(window_for(part_size)),
      next_open_(first),
      next_take_(first) {
  if (first > last || slots_.empty()) return;
  platform::SignalsHeldForNewThreads held;  // an interruption must reach the copy
  try {
    helper_ = std::thread([this] { run(); });
  } catch (const std::exception&) {
    // No thread to be had: take() opens the window itself.
  }
}

PartReadAhead::~PartReadAhead() {
  if (!helper_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  helper_.join();
}

void PartReadAhead::run() {
  const PartIndex window = slots_.size();
  std::unique_lock<std::mutex> hold(mutex_);
  while (!stop_ && next_open_ <= last_) {
    if (next_open_ >= next_take_ + window) {
      helper_waits_ = true;
      changed_.wait(hold);
      helper_waits_ = false;
      continue;
    }
    const PartIndex index = next_open_;
    hold.unlock();
    platform::File part;
    try {
      part = open_(index);
    } catch (const std::exception&) {
      // Out of memory: take() opens what is left itself, and fails there.
      hold.lock();
      failed_ = true;
      changed_.notify_all();
      return;
    }
    if (part) platform::hint_will_copy(part, index * part_size_);
    hold.lock();
    slot(index) = std::move(part);
    ++next_open_;
    changed_.notify_all();
  }
}

platform::File PartReadAhead::take(PartIndex index) {
  // Nothing opened ahead: each part is opened as it is taken.
  if (slots_.empty()) return open_(index);
  std::unique_lock<std::mutex> hold(mutex_);
  const bool alone = !helper_.joinable();
  changed_.wait(hold, [&] { return next_open_ > index || alone || failed_; });
  if (next_open_ <= index) {
    // No helper: this thread opens and hints what the helper would have.
    for (; next_open_ <= last_ && next_open_ < index + slots_.size(); ++next_open_) {
      slot(next_open_) = open_(next_open_);
      if (slot(next_open_)) platform::hint_will_copy(slot(next_open_), next_open_ * part_size_);
    }
  }
  platform::File part = std::move(slot(index));
  next_take_ = index + 1;
  // The helper is woken once half the window is free, not for every part:
  // a wake-up costs a system call, and a page-cache join of 262,144 parts
  // would pay it each time.
  if (helper_waits_ && next_open_ - next_take_ <= slots_.size() / 2) changed_.notify_all();
  return part;
}

}  // namespace parts
