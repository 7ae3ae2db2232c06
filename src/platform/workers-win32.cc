#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

#include "platform/workers.h"

namespace platform {

unsigned usable_processors() {
  // The processors of the process's affinity (start /affinity, a job), of
  // its processor group: a process runs in one group unless it asks for more.
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  return std::max(std::thread::hardware_concurrency(), 1u);
}

SignalsHeldForNewThreads::SignalsHeldForNewThreads() : saved_{} {}

SignalsHeldForNewThreads::~SignalsHeldForNewThreads() = default;

}  // namespace platform
