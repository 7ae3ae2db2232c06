#include "cleave_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// The steady clock keeps deadlines right when the system's time is set.
long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

CleaveProcess::CleaveProcess(const Launch& launch) {
  ::signal(SIGPIPE, SIG_IGN);  // typing to a program that has ended must not end the test
  // A test runner started with a standard file closed would hand that number
  // to the first pipe below, whose dup2 onto itself would then keep its
  // close-on-exec flag and leave the program without it.
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
  int in[2], out[2], err[2];
  check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0, "pipe");
  int terminal = -1;
  std::string terminal_name;
  if (launch.output_on_terminal) {
    ::close(out[0]);
    ::close(out[1]);
    out[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(out[0] >= 0 && ::grantpt(out[0]) == 0 && ::unlockpt(out[0]) == 0, "pty");
    terminal_name = ::ptsname(out[0]);
  }
  std::vector<char*> argv;
  for (const auto& word : launch.runner) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const auto& arg : launch.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The files this process holds open across an exec, listed before the
  // fork: the child may only make async-signal-safe calls.
  std::vector<int> inherited;
  if (!launch.inherits_files) {
    DIR* listing = ::opendir("/proc/self/fd");
    check(listing != nullptr, "/proc/self/fd");
    while (const dirent* entry = ::readdir(listing)) {
      const int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != ::dirfd(listing) && !(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) inherited.push_back(fd);
    }
    ::closedir(listing);
  }

  pid_ = ::fork();
  check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    // A group of its own, so that what a runner (wine, strace) starts ends
    // with it when the test is done.
    if (!launch.output_on_terminal) ::setpgid(0, 0);
    if (launch.output_on_terminal) {
      ::setsid();
      terminal = ::open(terminal_name.c_str(), O_RDWR);
      out[1] = terminal;
    }
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : inherited) ::close(fd);
    if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) ::_exit(126);
    if (launch.file_size_limit >= 0) {
      rlimit limit{static_cast<rlim_t>(launch.file_size_limit), static_cast<rlim_t>(launch.file_size_limit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::signal(SIGXFSZ, SIG_IGN);
    }
    if (launch.memory_limit >= 0) {
      rlimit limit{static_cast<rlim_t>(launch.memory_limit), static_cast<rlim_t>(launch.memory_limit)};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (launch.core_size_limit >= 0) {
      rlimit limit{static_cast<rlim_t>(launch.core_size_limit), static_cast<rlim_t>(launch.core_size_limit)};
      ::setrlimit(RLIMIT_CORE, &limit);
    }
    // The program starts with the dispositions the launch asks for, whatever
    // the test runner itself was started with (nohup ctest, a background job).
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
    for (int sig : launch.ignored_signals) ::signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto& setting : launch.environment) ::putenv(const_cast<char*>(setting.c_str()));
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  if (!launch.output_on_terminal) ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
}

CleaveProcess::~CleaveProcess() {
  // The whole group is killed first, to take along what a runner started; stop then waits for the
  // child so that it is reaped.
  if (running()) {
    ::kill(-pid_, SIGKILL);
    stop(SIGKILL);
  }
  for (int fd : {in_, out_fd_, err_fd_})
    if (fd >= 0) ::close(fd);
}

bool CleaveProcess::type(std::string_view text) {
  while (!text.empty()) {
    // A pipe may take only part of the text, so the loop goes on with the rest. Since SIGPIPE is
    // ignored, a closed reader shows up as an error here.
    ssize_t n = ::write(in_, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void CleaveProcess::close_input() {
  ::close(in_);
  // Keeps the destructor from closing the number again, and makes a later type fail.
  in_ = -1;
}

bool CleaveProcess::pump(int timeout_ms) {
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  // poll skips negative descriptors and leaves their revents 0, so a stream that has closed does
  // not disturb the other.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // A failed poll, as when a signal interrupts it, counts as "more may come"; the callers'
  // deadlines bound the retries.
  if (::poll(fds, 2, timeout_ms) < 0) return true;
  for (auto* fd : {&out_fd_, &err_fd_}) {
    const pollfd& polled = fds[fd == &out_fd_ ? 0 : 1];
    // Any event leads to a read, also a bare POLLHUP, since only the read tells leftover output
    // from the end.
    if (*fd < 0 || polled.revents == 0) continue;
    char buffer[65536];
    ssize_t n = ::read(*fd, buffer, sizeof buffer);
    if (n > 0) {
      (fd == &out_fd_ ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
    } else {  // the end, or EIO once a terminal's last holder is gone
      ::close(*fd);
      *fd = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

void CleaveProcess::settle(int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  while (now_ms() < deadline) {
    // A terminal turns "\n" into "\r\n", hence the two endings.
    bool done = out_.ends_with("fini\n") || out_.ends_with("fini\r\n") || err_.find('\n') != std::string::npos;
    // The end of the process alone does not stop the reading, as its last output may still lie in
    // the pipe: both streams must have closed too.
    if (done || (!pump(50) && !running())) return;
  }
}

bool CleaveProcess::wait_for_output(std::string_view text, int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  // out_ keeps everything since the start, so text that was read earlier is found at once.
  while (out_.find(text) == std::string::npos) {
    if (now_ms() >= deadline || (!pump(50) && !running())) return out_.find(text) != std::string::npos;
  }
  return true;
}

bool CleaveProcess::running() {
  // Once waitpid has reaped the child its number may be reused, so it must not be asked about, or
  // signalled, again.
  if (ended_) return false;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
  return !ended_;
}

int CleaveProcess::stop(int sig) {
  if (running()) ::kill(pid_, sig);
  return wait_end();
}

int CleaveProcess::wait_end(int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  while (running()) {
    if (now_ms() >= deadline) return -1;
    pump(10);
  }
  // What it wrote before it ended; a process it left behind that holds the
  // output open cannot keep the test waiting.
  for (long long drained = now_ms() + 5000; now_ms() < drained && pump(100);) {
  }
  // The raw wait status, to be read with WIFEXITED and its kin: an exit with code 1 is 256 on
  // Linux.
  return status_;
}
