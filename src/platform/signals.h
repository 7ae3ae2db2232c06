// Interruption (Ctrl-C, termination, a closed terminal, Ctrl-\) during work
// that must be undone, and the settings the process starts with.
#pragma once

namespace platform {

// Process-wide settings, made first thing: notes which interruptions the
// process was started with ignored (they stay ignored for the whole run);
// writes to a closed pipe or past a file-size limit fail with an error
// instead of ending the process.
void prepare_process();

// From now on an interruption that was not ignored at the start only raises
// a flag that interrupted() reports, so the work can undo itself; blocking
// calls return early.
void catch_interruptions();

// Back to the system's default, an interruption ends the process; those
// ignored at the start stay ignored.
void release_interruptions();

// The signal that interrupted the work since catch_interruptions(), or 0.
int interrupted();

// How many interruptions came since the process started: a change tells
// of one more, such as a second Ctrl-C while the work undoes itself.
unsigned interruptions();

// Ends the process as the interruption sig would have ended it, without a
// core file.
[[noreturn]] void die_of(int sig);

}  // namespace platform
