#include "platform/workers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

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
  // parallel. A worker is worth adding only while the others' copies keep
  // the folder busy: about one worker for each kBytesPerCreation bytes of a
  // part, the bytes one worker copies in the page cache while one file is
  // created. More spin on the folder's lock: 4096-byte parts took 11 s of
  // CPU on 16 workers where 2 took 2.3 s in the same time.
  constexpr std::uint64_t kBytesPerCreation = 64 << 10;
  const std::uint64_t useful = 1 + part_size / kBytesPerCreation;
  return static_cast<unsigned>(std::min<std::uint64_t>(worker_limit(), useful));
#endif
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
