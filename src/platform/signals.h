// Interruption (Ctrl-C, termination, a closed terminal) during work that must
// be undone, and the settings the process starts with.
#pragma once

namespace platform {

// Process-wide settings: writes to a closed pipe or past a file-size limit
// fail with an error instead of ending the process.
void prepare_process();

// From now on an interruption only raises a flag that interrupted() reports,
// so the work can undo itself; blocking calls return early.
void catch_interruptions();

// Back to the system's default: an interruption ends the process.
void release_interruptions();

// The signal that interrupted the work since catch_interruptions(), or 0.
int interrupted();

// Ends the process as the interruption sig would have ended it.
[[noreturn]] void die_of(int sig);

}  // namespace platform
