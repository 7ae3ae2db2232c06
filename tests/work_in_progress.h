// Catching the built program in the middle of its work: large sources that
// take a while, and a look at what it has open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

// Looks at done() until it holds, or timeout_ms have passed; returns its last
// answer. It looks every 200 us at first, to catch a short moment, and then
// less often, up to every 2 ms: with many tests side by side, tight loops
// would take the processors from the programs they wait for.
bool eventually(const std::function<bool()>& done, int timeout_ms = 20000);

// Writes length bytes to path, each MiB different from the others, so that a
// part out of place or a lost block shows.
void write_dense(const std::string& path, std::uint64_t length, unsigned seed);

// Opens the FIFO at path for writing once a reader has it open, and writes
// bytes into it for as long as the reader takes them; false when no reader
// came within 20 s.
bool feed_fifo(const std::string& path, const std::string& bytes);

// True when the two files hold the same bytes (compared by cmp, outside
// this process, so that it stays quick under Valgrind).
bool same_bytes(const std::string& a, const std::string& b);

// The /proc path of a file the process has open that no name shows (an
// O_TMPFILE being written), or "" when it has none.
std::string unnamed_file_of(pid_t pid);

// Whether the process has the file at path open (its path as the system
// shows it, without links).
bool has_open(pid_t pid, const std::string& path);

// Waits until the process has an unnamed file open; false on timeout.
bool wait_for_unnamed_file(pid_t pid, int timeout_ms = 20000);

// The state letter of pid from /proc: 'S' while it sleeps in the kernel,
// 'T' once it is stopped, '?' when it is gone.
char process_state(pid_t pid);

// Whether every thread of pid is stopped: a SIGSTOP reaches them one by one,
// and a thread still running may yet name a part.
bool every_thread_stopped(pid_t pid);
