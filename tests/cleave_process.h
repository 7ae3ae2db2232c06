// The built program, run as a user runs it: arguments, answers typed on
// standard input, output read as it comes.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

struct Launch {
  std::vector<std::string> args;
  std::string cwd;                  // the current folder, "" for this one
  long long file_size_limit = -1;   // RLIMIT_FSIZE in bytes, -1 for none
  long long memory_limit = -1;      // RLIMIT_AS in bytes, -1 for none
  bool output_on_terminal = false;  // standard output on a pseudo-terminal
  std::string program = CLEAVE_BINARY;
  std::vector<std::string> runner;       // a command that runs program, such as wine
  std::vector<std::string> environment;  // "NAME=value" added for the program
  std::vector<int> ignored_signals;      // started with these set to SIG_IGN, as nohup does
  long long core_size_limit = 0;         // RLIMIT_CORE in bytes, -1 to leave it as it is
  // False: the program starts with the three standard files only, not with
  // the others this process was given by whoever started it (a shell's, a
  // test runner's, at numbers nobody chose).
  bool inherits_files = true;
};

class CleaveProcess {
 public:
  explicit CleaveProcess(const Launch& launch);
  ~CleaveProcess();
  CleaveProcess(const CleaveProcess&) = delete;
  CleaveProcess& operator=(const CleaveProcess&) = delete;

  // Types text on standard input; false once the program stopped reading.
  bool type(std::string_view text);
  // Ends standard input, as Ctrl-D on an empty line does.
  void close_input();

  // Reads until standard output ends in "fini\n", standard error holds a
  // whole line, or the process ends; gives up after timeout_ms.
  void settle(int timeout_ms = 20000);
  // Reads until standard output holds text.
  bool wait_for_output(std::string_view text, int timeout_ms = 20000);

  const std::string& output() const { return out_; }
  const std::string& errors() const { return err_; }

  // True while the process has not ended.
  bool running();
  // Sends sig and waits for the end; returns the wait status.
  int stop(int sig = SIGTERM);
  // Waits for the process to end by itself; returns the wait status, -1 on timeout.
  int wait_end(int timeout_ms = 20000);
  pid_t pid() const { return pid_; }

 private:
  // Reads what is there within timeout_ms; false when nothing more can come.
  bool pump(int timeout_ms);

  pid_t pid_ = -1;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1;
  int status_ = 0;
  bool ended_ = false;
  std::string out_, err_;
};
