#include <windows.h>

#include <vector>

#include "platform/workers.h"

namespace platform {
namespace {

struct Job {
  const std::function<void(unsigned)>* work;
  unsigned worker;
};

DWORD WINAPI run_job(void* job) {
  auto* j = static_cast<Job*>(job);
  (*j->work)(j->worker);
  return 0;
}

}  // namespace

// One copy at a time: the Windows build keeps the simple path.
unsigned worker_limit() { return 1; }

void run_workers(unsigned count, const std::function<void(unsigned)>& work, const std::function<void()>& tick) {
  std::vector<Job> jobs(count);
  std::vector<HANDLE> threads;
  for (unsigned worker = 0; worker < count; ++worker) {
    jobs[worker] = {&work, worker};
    HANDLE thread = CreateThread(nullptr, 0, run_job, &jobs[worker], 0, nullptr);
    if (thread == nullptr) {
      work(worker);  // no thread to be had: this one does the work
      continue;
    }
    threads.push_back(thread);
  }
  // WaitForMultipleObjects takes at most 64 handles; one copy at a time here.
  for (HANDLE thread : threads) {
    while (WaitForSingleObject(thread, 100) == WAIT_TIMEOUT) tick();
    CloseHandle(thread);
  }
  tick();
}

}  // namespace platform
