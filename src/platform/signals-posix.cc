#include <signal.h>
#include <unistd.h>

#include "platform/signals.h"

namespace platform {
namespace {

volatile sig_atomic_t caught = 0;
constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};

void note_interruption(int sig) { caught = sig; }

void set_action(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read or write returns EINTR
  sigaction(sig, &action, nullptr);
}

}  // namespace

void prepare_process() {
  set_action(SIGPIPE, SIG_IGN);
  set_action(SIGXFSZ, SIG_IGN);
}

void catch_interruptions() {
  caught = 0;
  for (int sig : kInterruptions) set_action(sig, note_interruption);
}

void release_interruptions() {
  for (int sig : kInterruptions) set_action(sig, SIG_DFL);
}

int interrupted() { return caught; }

void die_of(int sig) {
  release_interruptions();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace platform
