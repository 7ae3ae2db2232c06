// Opens the parts of a join ahead of the copy, so that the disk reads the
// next parts' inodes and data while the current part is copied.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "parts/part_name.h"
#include "platform/files.h"

namespace parts {

// Opens parts first ... last in order, a window of them ahead of the one
// taken, each hinted to the system as about to be read (unless its copy
// reads nothing, as one that shares extents), on a helper thread
// so that the opens of cold parts overlap the copy too. Without a thread
// (none to be had), take() opens the window itself. At most the window's
// parts (16, fewer under a low limit of open files, none where it leaves
// no room) are open at once, whatever the count.
class PartReadAhead {
 public:
  // open(index) opens part index; it is called on the helper thread, in
  // index order, and must not throw.
  using Opener = std::function<platform::File(PartIndex index)>;

  // Starts opening parts first ... last of part_size bytes each.
  PartReadAhead(PartIndex first, PartIndex last, std::uint64_t part_size, Opener open);
  // Stops the helper; the parts opened and not taken are closed.
  ~PartReadAhead();
  PartReadAhead(const PartReadAhead&) = delete;
  PartReadAhead& operator=(const PartReadAhead&) = delete;

  // Part index, as open() returned it (a failed open keeps its reason).
  // Parts are taken in order, each once.
  platform::File take(PartIndex index);

 private:
  void run();
  platform::File& slot(PartIndex index) { return slots_[index % slots_.size()]; }

  const PartIndex last_;
  const std::uint64_t part_size_;  // part i goes to i * part_size_ of the joined file
  const Opener open_;
  std::vector<platform::File> slots_;  // part i waits in slots_[i % window]
  std::mutex mutex_;
  std::condition_variable changed_;
  PartIndex next_open_;  // the next part to open
  PartIndex next_take_;  // the next part to be taken
  bool stop_ = false;
  bool helper_waits_ = false;
  bool failed_ = false;  // the helper stopped early, out of memory
  std::thread helper_;
};

}  // namespace parts
