#include <signal.h>
#include <windows.h>

#include "platform/signals.h"

namespace platform {
namespace {

volatile LONG caught = 0;
volatile LONG counted = 0;
volatile LONG catching = 0;
HANDLE undone = nullptr;  // set while no work is under way, or once it has undone itself

// Runs on a thread of its own, registered for the whole run: removing a
// handler takes the lock that Windows holds while one runs, so the work
// could never signal its undo from inside release_interruptions().
// Outside the work it leaves the event to the next handler, the system's,
// which ends the process. During the work it raises the flag; for a closed
// window, a logoff or a shutdown the process ends when this returns, so it
// waits for the main thread to remove what it would leave half-done (the
// system allows five seconds for a closed window).
BOOL WINAPI note_interruption(DWORD event) {
  if (InterlockedCompareExchange(&catching, 0, 0) == 0) return FALSE;
  bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  InterlockedExchange(&caught, interrupt ? SIGINT : SIGTERM);
  InterlockedIncrement(&counted);
  if (!interrupt) WaitForSingleObject(undone, INFINITE);
  return TRUE;
}

}  // namespace

void prepare_process() {
  // No dialog boxes for a missing drive or a removed medium: an error line instead.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // Ctrl-C that the parent made ignored (start /b, a new process group)
  // stays ignored: the system calls no handler for it while that flag,
  // inherited from the parent, is set, and nothing here clears it (which
  // only SetConsoleCtrlHandler(NULL, FALSE) would do).
  undone = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  SetConsoleCtrlHandler(note_interruption, TRUE);
}

void catch_interruptions() {
  if (!undone) prepare_process();
  ResetEvent(undone);
  InterlockedExchange(&caught, 0);
  InterlockedExchange(&catching, 1);
}

void release_interruptions() {
  InterlockedExchange(&catching, 0);
  if (undone) SetEvent(undone);
}

int interrupted() { return static_cast<int>(caught); }

unsigned interruptions() { return static_cast<unsigned>(InterlockedCompareExchange(&counted, 0, 0)); }

void die_of(int sig) {
  release_interruptions();
  ExitProcess(sig == SIGINT ? STATUS_CONTROL_C_EXIT : 128 + sig);
}

}  // namespace platform
