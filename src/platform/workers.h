// Several copies at once: a split writes many independent files.
#pragma once

#include <functional>

namespace platform {

// The most workers worth running at once on this machine.
unsigned worker_limit();

// Runs work(0) ... work(count - 1) at once, each on a thread of its own, and
// returns when all have returned. Meanwhile the calling thread calls tick()
// about every 100 ms. work must not throw.
void run_workers(unsigned count, const std::function<void(unsigned worker)>& work, const std::function<void()>& tick);

}  // namespace platform
