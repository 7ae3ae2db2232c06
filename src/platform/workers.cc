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
  // A rotational disk sees the writers' order only where each of them
  // forces its part as it finishes: several flushes at once then make it
  // seek between their files, and two keep one copying into the page cache
  // while the other's flush runs. Elsewhere the writers only fill the page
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
