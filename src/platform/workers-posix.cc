#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/workers.h"

namespace platform {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

std::vector<std::string> split_on(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string piece;
  std::istringstream in(text);
  while (std::getline(in, piece, separator)) pieces.push_back(piece);
  return pieces;
}

// Processors allowed by quota microseconds of CPU in each period, rounded
// up (a quota of 1.5 processors lets two run); 0 for none or no limit.
unsigned processors_of(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>(std::min<long long>((quota + period - 1) / period, std::numeric_limits<int>::max()));
}

// The quota a cgroup folder sets itself: cpu.max ("200000 100000", or "max
// 100000") for cgroup v2, cpu.cfs_quota_us and cpu.cfs_period_us for v1.
unsigned folder_quota(const std::string& folder, bool v2, const std::function<std::string(const std::string&)>& read) {
  if (v2) {
    std::istringstream in(read(folder + "/cpu.max"));
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max") return 0;
    return processors_of(std::atoll(quota.c_str()), period);
  }
  return processors_of(std::atoll(read(folder + "/cpu.cfs_quota_us").c_str()),
                       std::atoll(read(folder + "/cpu.cfs_period_us").c_str()));
}

}  // namespace

unsigned cpu_quota_processors(const std::string& cgroups, const std::string& mounts,
                              const std::function<std::string(const std::string&)>& read) {
  unsigned tightest = 0;
  for (const std::string& line : split_on(cgroups, '\n')) {
    // "0::/path" for cgroup v2; "4:cpu,cpuacct:/path" for a v1 hierarchy.
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
    const auto listed = split_on(controllers, ',');
    if (!v2 && std::find(listed.begin(), listed.end(), "cpu") == listed.end()) continue;
    // Where that hierarchy is mounted: mountinfo's fields are the ids, the
    // root inside the hierarchy, the mount point, options, then after "-"
    // the type, the source and the hierarchy's options.
    for (const std::string& mount : split_on(mounts, '\n')) {
      std::istringstream in(mount);
      std::string id, parent, device, root, point, word;
      if (!(in >> id >> parent >> device >> root >> point)) continue;
      while (in >> word && word != "-") {
      }
      std::string type, source, options;
      if (!(in >> type >> source >> options)) continue;
      if (v2 ? type != "cgroup2" : type != "cgroup") continue;
      if (!v2) {
        const auto given = split_on(options, ',');
        if (std::find(given.begin(), given.end(), "cpu") == given.end()) continue;
      }
      // The process's cgroup as seen below the mount's root (a container
      // mounts its own cgroup as the root).
      std::string below = path;
      if (root != "/") {
        if (below.compare(0, root.size(), root) != 0) continue;
        below = below.substr(root.size());
      }
      // Every cgroup from the process's up to the mount's root bounds it.
      for (std::string folder = point + (below == "/" ? "" : below);;) {
        const unsigned quota = folder_quota(folder, v2, read);
        if (quota != 0 && (tightest == 0 || quota < tightest)) tightest = quota;
        if (folder.size() <= point.size()) break;
        folder.erase(folder.rfind('/'));
      }
      break;
    }
  }
  return tightest;
}

unsigned usable_processors() {
  // The processors this process may run on (taskset, a container's cpuset),
  // not all the machine has.
  unsigned usable = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) usable = static_cast<unsigned>(CPU_COUNT(&allowed));
  // A quota lets all of them run, but only for that share of each period:
  // more threads than it allows are throttled, and they spin on each other's
  // locks meanwhile.
  const unsigned quota = cpu_quota_processors(read_text("/proc/self/cgroup"), read_text("/proc/self/mountinfo"),
                                              [](const std::string& path) { return read_text(path); });
  if (quota != 0) usable = std::min(usable, quota);
  return std::max(usable, 1u);
}

SignalsHeldForNewThreads::SignalsHeldForNewThreads() {
  static_assert(sizeof(sigset_t) <= sizeof saved_);
  sigset_t all;
  sigfillset(&all);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &all, &before);
  std::memcpy(saved_, &before, sizeof before);
}

SignalsHeldForNewThreads::~SignalsHeldForNewThreads() {
  sigset_t before;
  std::memcpy(&before, saved_, sizeof before);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace platform
