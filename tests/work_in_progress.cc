/*
 * Supports tests that must catch another process mid-work, by making big inputs for it and reading
 * its state from /proc. The looks at /proc are single snapshots that can be out of date as soon as
 * they return, so the waiting is done by one polling loop that takes a condition and asks it
 * repeatedly. Waiting for an unnamed file and opening a FIFO both go through that loop. Nothing is
 * shared between calls, and each descriptor or directory opened here is closed before its function
 * returns.
 */
#include "work_in_progress.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "scratch.h"

void write_dense(const std::string& path, std::uint64_t length, unsigned seed) {
  constexpr std::size_t kMiB = 1 << 20;
  std::string block = pattern_bytes(kMiB, seed);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (std::uint64_t at = 0, n = 0; at < length; at += kMiB, ++n) {
    // Each MiB carries its number at its start.
    for (int i = 0; i < 8; ++i) block[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
    // The last block may be short: a length of 2.5 MiB gives writes of 1, 1 and 0.5 MiB.
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kMiB, length - at));
    if (::pwrite(fd, block.data(), size, static_cast<off_t>(at)) != static_cast<ssize_t>(size)) break;
  }
  ::close(fd);
}

bool same_bytes(const std::string& a, const std::string& b) {
  // cmp exits with 0 only for equal files, so a missing or unreadable file also counts as
  // different.
  return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

std::string unnamed_file_of(pid_t pid) {
  std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return "";
  std::string found;
  while (dirent* entry = ::readdir(dir)) {
    char target[4096];
    std::string link = folder + entry->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // "." and ".." are no links, so readlink fails on them; a descriptor closed since readdir also
    // ends up here.
    if (n <= 0) continue;
    std::string text(target, static_cast<std::size_t>(n));
    // An O_TMPFILE shows as "<folder>/#<inode> (deleted)".
    if (text.find("/#") != std::string::npos && text.ends_with(" (deleted)")) found = link;
  }
  ::closedir(dir);
  return found;
}

bool has_open(pid_t pid, const std::string& path) {
  std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    char target[4096];
    ssize_t n = ::readlink((folder + entry->d_name).c_str(), target, sizeof target - 1);
    // readlink adds no terminating NUL, so the length must come from n.
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) found = true;
  }
  ::closedir(dir);
  return found;
}

bool eventually(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (auto pause = std::chrono::microseconds(200); std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(pause);
    // The pauses run 200, 400, 800, 1600, then 2000 us.
    pause = std::min(2 * pause, std::chrono::microseconds(2000));
  }
  // One last look after the deadline, so done() is asked at least once even with a timeout of 0.
  return done();
}

bool wait_for_unnamed_file(pid_t pid, int timeout_ms) {
  return eventually([pid] { return !unnamed_file_of(pid).empty(); }, timeout_ms);
}

char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold spaces or ')', so the search goes
  // from the end: in "42 (a) b) S 1" the last ')' is at 8 and the state at 10.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

bool every_thread_stopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return false;
  bool stopped = true, any = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    any = true;
    stopped = stopped && process_state(static_cast<pid_t>(std::atoi(entry->d_name))) == 'T';
  }
  ::closedir(dir);
  // Without any, a task folder that lists no threads would pass as stopped.
  return any && stopped;
}

bool feed_fifo(const std::string& path, const std::string& bytes) {
  int fifo = -1;
  // With O_NONBLOCK, opening for writing fails at once while no reader has the FIFO open, instead
  // of blocking past the timeout.
  if (!eventually([&] { return (fifo = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; })) return false;
  ::fcntl(fifo, F_SETFL, 0);  // now blocking: each write waits for the reader
  // A reader that fails (or ends) closes its side: the write then fails
  // with EPIPE, SIGPIPE being ignored in the tests.
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t wrote = ::write(fifo, bytes.data() + at, bytes.size() - at);
    if (wrote <= 0) break;
    at += static_cast<std::size_t>(wrote);
  }
  ::close(fifo);
  return true;
}
