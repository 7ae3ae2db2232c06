// Several copies at once: a split writes many independent files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/files.h"

namespace platform {

// The processors this process may use: those it may run on (affinity) and,
// where a CPU quota bounds it (a cgroup's cpu.max or cfs_quota_us, which the
// affinity does not show), no more than the quota; at least 1.
unsigned usable_processors();

// The most workers worth running at once on this machine: the usable
// processors, up to 16.
unsigned worker_limit();

// The workers worth running at once on parts of part_size bytes: fewer for
// small parts, whose cost is mostly the creation of their files, which one
// folder does one at a time.
unsigned workers_for_parts(std::uint64_t part_size);

// The writers a split runs at once: workers (workers_for_parts), at most
// medium_most where the medium bounds them (writers_it_takes, 0 for no
// bound), and at most 2 on a rotational disk where each part is forced to
// it before the first part's name (each_part_forced).
unsigned writers_for_medium(unsigned workers, unsigned medium_most, bool rotational, bool each_part_forced);

// Runs work(0) ... work(count - 1) at once, each on a thread of its own, and
// returns when all have returned. Meanwhile the calling thread calls tick()
// about every 100 ms. Where a thread cannot be started (a process limit, no
// memory) fewer run: where none starts, the calling thread runs work(0)
// alone and ticks once it is done, so work must share out what is to be done
// among whichever workers run. work must not throw.
void run_workers(unsigned count, const std::function<void(unsigned worker)>& work, const std::function<void()>& tick);

// While one lives, the threads started by this thread take no signals, so
// that an interruption reaches the thread that handles it (POSIX; nothing on
// Windows, where a console event comes on a thread of its own).
class SignalsHeldForNewThreads {
 public:
  SignalsHeldForNewThreads();
  ~SignalsHeldForNewThreads();
  SignalsHeldForNewThreads(const SignalsHeldForNewThreads&) = delete;
  SignalsHeldForNewThreads& operator=(const SignalsHeldForNewThreads&) = delete;

 private:
  unsigned char saved_[128];  // the thread's signal mask before (a sigset_t)
};

// Forces finished files to the disk (File::sync) on a thread of its own,
// while the writers go on with the next ones, a batch at a time: where each
// sync is a flush of the whole device (exfat-fuse), the first of a batch
// does the work and the others find nothing left to write. Every file taken
// is forced by finish(), none is skipped. Made for a split where every
// part must be forced before the first one is named.
class SyncQueue {
 public:
  SyncQueue();
  // Forces nothing more: what is still waiting is only closed (the run
  // that gave it is being undone).
  ~SyncQueue();
  SyncQueue(const SyncQueue&) = delete;
  SyncQueue& operator=(const SyncQueue&) = delete;

  // Takes a second handle of file, to be forced; tag names the file in a
  // failure. Waits while the queue holds as many files as it may. False
  // where the queue has no thread or no handle is to be had (the limit of
  // open files): the caller forces the file itself.
  bool take(const File& file, std::uint64_t tag);
  // Whether a sync failed, with the failed file's tag and the reason.
  bool failed(std::uint64_t& tag, int& error);
  // Waits until every file taken is forced; false on the first failure.
  bool finish(std::uint64_t& tag, int& error);

 private:
  struct Waiting {
    File file;
    std::uint64_t tag;
  };
  void run();

  const std::size_t most_held_;  // the handles held at once, waiting or being forced
  const std::size_t batch_;      // the waiting ones that start a batch before finish()
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Waiting> waiting_;
  std::deque<Waiting> taken_;  // the batch being forced, the thread's own
  std::size_t held_ = 0;
  bool finishing_ = false;
  std::atomic<bool> stopping_{false};
  bool failed_ = false;
  std::uint64_t failed_tag_ = 0;
  int error_ = 0;
  std::thread thread_;
};

#ifndef _WIN32
// Reads the CPU quota of the process from the text of its cgroup list (as in
// /proc/self/cgroup) and its mount table (as in /proc/self/mountinfo), with
// read giving a file's content ("" when it cannot be read): the processors
// the tightest quota of its cgroup and the cgroups above allows, rounded up;
// 0 when no quota applies. cgroup v2 (cpu.max) and v1 (cpu.cfs_quota_us).
unsigned cpu_quota_processors(const std::string& cgroups, const std::string& mounts,
                              const std::function<std::string(const std::string& path)>& read);
#endif

}  // namespace platform
