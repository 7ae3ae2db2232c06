#include "platform/workers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/files.h"

namespace platform {

unsigned worker_limit() {
#ifdef CLEAVE_WORKERS
  // A build for measuring: a fixed number of workers.
  return CLEAVE_WORKERS;
#else
  // Measured, 1 GiB into 15,728,640-byte parts in the page cache: 0.37 s
  // with one worker, 0.22 s with 2, 0.13 s with 4, 0.09 s with 8, 0.06 s
  // with 15, still gaining at this machine's 15 cores; the cap keeps the
  // memory (a 128 KiB buffer and a stack each) and the open parts bounded.
  constexpr unsigned kMostUseful = 16;
  return std::clamp(usable_processors(), 1u, kMostUseful);
#endif
}

unsigned workers_for_parts(std::uint64_t part_size) {
#ifdef CLEAVE_WORKERS
  (void)part_size;
  return CLEAVE_WORKERS;
#else
  // Every part costs the creation of its file, which the folder's lock lets
  // happen one at a time, and then the copy of its bytes, which runs in
  // parallel: more workers than the copies keep busy spin on that lock.
  // Measured, 256 MiB split in the page cache, seconds of wall and CPU time
  // for 1, 2, 4, 8 and 16 workers: 4096-byte parts 1.51/2.55, 0.78/2.21,
  // 0.72/3.38, 0.84/6.27, 0.82/7.76; 65,536-byte parts 0.17/0.22,
  // 0.09/0.22, 0.05/0.21, 0.06/0.35, 0.06/0.49; 262,144-byte parts
  // 0.14/0.16, 0.07/0.15, 0.04/0.14, 0.03/0.16, 0.02/0.19. One worker for
  // each 16 KiB of a part, at least 2, keeps the CPU time within 1.4 times
  // the least and the wall time near the best.
  constexpr std::uint64_t kBytesPerWorker = 16 << 10;
  const std::uint64_t useful = std::max<std::uint64_t>(2, part_size / kBytesPerWorker);
  const auto workers = static_cast<unsigned>(std::min<std::uint64_t>(worker_limit(), useful));
  // Every worker past the first holds two files more (its part, and the
  // copy of its handle on the way to the writeback): under a low limit of
  // open files they come out of what the run may spare.
  return 1 + static_cast<unsigned>(files_to_spare(2 * (workers - 1)) / 2);
#endif
}

unsigned writers_for_medium(unsigned workers, unsigned medium_most, bool rotational, bool each_part_forced) {
  if (medium_most != 0) workers = std::min(workers, medium_most);
  // A rotational disk sees the writers' order only where each part is
  // forced to it before the first part's name (every split's are now; by
  // the sync queue's thread, or by its writer where the queue cannot run):
  // the flushes then reach the disk while the writers write, and ext2
  // allocates at the write, so that more writers spread
  // the blocks it must seek between; two keep one copying while the other
  // waits for its flush. Not measured apart from the old rule, where each
  // writer flushed its own part. Elsewhere the writers only fill the page
  // cache: delayed allocation gives each part its blocks when it is written
  // back, and the writeback thread starts that one whole part at a time, in
  // the order the parts finish, so the disk sees the same with one writer
  // or one per processor.
  constexpr unsigned kFlushingOnASeekingDisk = 2;
  if (rotational && each_part_forced) workers = std::min(workers, kFlushingOnASeekingDisk);
  return std::max(workers, 1u);
}

void run_workers(unsigned count, const std::function<void(unsigned)>& work, const std::function<void()>& tick) {
  std::mutex lock;
  std::condition_variable all_done;
  unsigned running = 0;
  std::vector<std::thread> threads;
  {
    SignalsHeldForNewThreads held;
    for (unsigned worker = 0; worker < count; ++worker) {
      {
        std::lock_guard<std::mutex> hold(lock);
        ++running;
      }
      try {
        if (threads.empty()) threads.reserve(count);
        threads.emplace_back([&, worker] {
          work(worker);
          std::lock_guard<std::mutex> hold(lock);
          if (--running == 0) all_done.notify_one();
        });
      } catch (const std::exception&) {
        // No thread to be had (std::system_error at a process limit,
        // std::bad_alloc): the workers already running share out the work.
        std::lock_guard<std::mutex> hold(lock);
        --running;
        break;
      }
    }
  }
  if (threads.empty()) {
    work(0);
    tick();
    return;
  }
  {
    std::unique_lock<std::mutex> hold(lock);
    while (!all_done.wait_for(hold, std::chrono::milliseconds(100), [&] { return running == 0; })) {
      hold.unlock();
      tick();
      hold.lock();
    }
  }
  for (auto& thread : threads) thread.join();
  tick();
}

}  // namespace platform

namespace platform {
namespace {

// Handles held at once by a SyncQueue: two batches of 32, one being forced
// while the next fills; fewer under a low limit of open files
// (files_to_spare: the queue takes the share of the writeback's, which a
// split that forces every part does not use). Measured on exfat-fuse,
// 200 MiB into 1,440,000-byte parts: 0.39 s with batches of 32, 0.61 s
// with each part forced as soon as it is taken.
constexpr std::size_t kMostHeld = 64;

}  // namespace

SyncQueue::SyncQueue()
    : most_held_(files_to_spare(kMostHeld)), batch_(std::max<std::size_t>(1, most_held_ / 2)) {
  if (most_held_ == 0) return;
  SignalsHeldForNewThreads held;  // an interruption must reach the thread that handles it
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception&) {
    // No thread to be had: every file is forced by the one that wrote it.
  }
}

SyncQueue::~SyncQueue() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();  // a batch being forced stops at its next file
  if (thread_.joinable()) thread_.join();
}

bool SyncQueue::take(const File& file, std::uint64_t tag) {
  if (!thread_.joinable()) return false;
  File second = file.duplicate();
  if (!second) return false;
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait(hold, [this] { return held_ < most_held_ || failed_; });
  if (failed_) return true;  // the run fails: the file needs no forcing
  ++held_;
  waiting_.push_back({std::move(second), tag});
  if (waiting_.size() >= batch_) changed_.notify_all();
  return true;
}

bool SyncQueue::failed(std::uint64_t& tag, int& error) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (failed_) {
    tag = failed_tag_;
    error = error_;
  }
  return failed_;
}

bool SyncQueue::finish(std::uint64_t& tag, int& error) {
  std::unique_lock<std::mutex> hold(mutex_);
  finishing_ = true;
  changed_.notify_all();
  changed_.wait(hold, [this] { return held_ == 0 || failed_; });
  if (!failed_) return true;
  tag = failed_tag_;
  error = error_;
  return false;
}

void SyncQueue::run() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    changed_.wait(hold, [this] {
      return stopping_ || (!waiting_.empty() && (finishing_ || waiting_.size() >= batch_));
    });
    if (stopping_) break;
    // Into a deque made with the queue: a new one would allocate its map
    // here, where a failure could only end the process.
    taken_.swap(waiting_);
    hold.unlock();
    // In the order taken; past a failure nothing more of this batch is
    // forced (later batches are, to no end but no harm: the run fails).
    bool ok = true;
    std::uint64_t tag = 0;
    int error = 0;
    for (Waiting& file : taken_) {
      if (!ok || stopping_) break;
      if (!file.file.sync()) {
        ok = false;
        tag = file.tag;
        error = file.file.error();
      }
    }
    const std::size_t done = taken_.size();
    taken_.clear();  // closes the handles
    hold.lock();
    held_ -= done;
    if (!ok && !failed_) {
      failed_ = true;
      failed_tag_ = tag;
      error_ = error;
    }
    changed_.notify_all();
  }
  waiting_.clear();
}

}  // namespace platform
