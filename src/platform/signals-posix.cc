#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <atomic>
#include <cstddef>

#include "platform/signals.h"

namespace platform {
namespace {

volatile sig_atomic_t caught = 0;
std::atomic<unsigned> counted{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "counted in a signal handler");
// Ctrl-C, termination, a closed terminal and Ctrl-\ all undo the work.
constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kCount = sizeof kInterruptions / sizeof kInterruptions[0];

// Which interruptions the process was started with ignored (nohup, a shell's
// trap '' or a background job), taken once before anything is changed. A
// started process can inherit only "ignored" or "default", never a handler.
bool ignored_at_start[kCount] = {};
bool recorded = false;

void record_start_dispositions() {
  if (recorded) return;
  recorded = true;
  for (std::size_t i = 0; i < kCount; ++i) {
    struct sigaction current {};
    ignored_at_start[i] = sigaction(kInterruptions[i], nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
  }
}

void note_interruption(int sig) {
  caught = sig;
  counted.fetch_add(1, std::memory_order_relaxed);
}

void set_action(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read or write returns EINTR
  sigaction(sig, &action, nullptr);
}

// Sets handler on every interruption that was not ignored at the start; the
// ignored ones stay ignored for the whole run, as whoever started us asked.
void set_interruptions(void (*handler)(int)) {
  record_start_dispositions();
  for (std::size_t i = 0; i < kCount; ++i)
    if (!ignored_at_start[i]) set_action(kInterruptions[i], handler);
}

}  // namespace

void prepare_process() {
  record_start_dispositions();
  set_action(SIGPIPE, SIG_IGN);
  set_action(SIGXFSZ, SIG_IGN);
  // A write lease (Directory::held_open_elsewhere) is broken by another
  // process's open with SIGIO, whose default ends the process; the lease
  // lasts microseconds and nothing else here asks for the signal.
  set_action(SIGIO, SIG_IGN);
}

void catch_interruptions() {
  caught = 0;
  set_interruptions(note_interruption);
}

void release_interruptions() { set_interruptions(SIG_DFL); }

int interrupted() { return caught; }

unsigned interruptions() { return counted.load(std::memory_order_relaxed); }

void die_of(int sig) {
  release_interruptions();
  // SIGQUIT's default writes a core file. The work is undone by now, so the
  // image would show nothing of what was interrupted, and a core file would
  // be left among the user's files: the process ends of the signal without it.
  rlimit no_core{0, 0};
  if (getrlimit(RLIMIT_CORE, &no_core) == 0) {
    no_core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &no_core);
  }
#ifdef __linux__
  // A core_pattern that pipes to a program ignores a zero limit; this does not.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  // Reached only when sig does not end a process: it was ignored at the start.
  _exit(128 + sig);
}

}  // namespace platform
