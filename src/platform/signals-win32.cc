#include <signal.h>
#include <windows.h>

#include "platform/signals.h"

namespace platform {
namespace {

volatile LONG caught = 0;
HANDLE undone = nullptr;  // set once the work has undone itself

// Runs on a thread of its own. For a closed console window the process ends
// when this returns, so it waits (within the system's grace of five seconds)
// for the main thread to remove what it would leave half-done.
BOOL WINAPI note_interruption(DWORD event) {
  int sig = event == CTRL_CLOSE_EVENT ? SIGTERM : event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
  InterlockedExchange(&caught, sig);
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) WaitForSingleObject(undone, 4000);
  return TRUE;
}

}  // namespace

void prepare_process() {
  // No dialog boxes for a missing drive or a removed medium: an error line instead.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

void catch_interruptions() {
  if (!undone) undone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ResetEvent(undone);
  InterlockedExchange(&caught, 0);
  SetConsoleCtrlHandler(note_interruption, TRUE);
}

void release_interruptions() {
  SetConsoleCtrlHandler(note_interruption, FALSE);
  if (undone) SetEvent(undone);
}

int interrupted() { return static_cast<int>(caught); }

void die_of(int sig) {
  release_interruptions();
  ExitProcess(sig == SIGINT ? STATUS_CONTROL_C_EXIT : 128 + sig);
}

}  // namespace platform
