// A program run as a child process the way a user runs it, for the tests of zolt and of the
// Linux host: its arguments, its standard input, a terminal where one is wanted, its
// environment and what it cost. The one way every tool test starts a process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zolt_test {

class Process;

struct RunOptions {
  // Standard input, from this file; with `input_text`, those bytes instead.
  std::string input = "/dev/null";
  std::optional<std::string> input_text;
  // Standard output and standard error on one pseudo-terminal, whose text becomes `out`; with
  // `terminal_stderr` only standard error is on it (becoming `err`), standard output stays a file.
  // The terminal is the child's controlling terminal, so that a Ctrl-C typed there interrupts it.
  bool terminal = false;
  bool terminal_stderr = false;
  // Called with all the terminal has shown so far, each time it shows more: a test types there
  // (Process::Type) in answer to what it sees.
  std::function<void(const std::string &shown, Process &process)> on_screen;
  // How long a terminal may stay silent before the run's output is taken as ended; 0: no limit.
  int silence_ms = 0;
  // Standard output into this file (appended to) instead of being kept in `out`.
  std::string stdout_path;
  // Standard error on a pipe, read while the child runs: called with all it has written so far,
  // each time it writes more. Once it returns false the pipe's reader goes away, as `| head`
  // does, and the child's later writes there fail; `err` holds what was read.
  std::function<bool(const std::string &written)> stderr_reader;
  // Set in the child's environment, or (value std::nullopt) removed from it.
  std::map<std::string, std::optional<std::string>> env;
  // The child's working directory; empty: this process's.
  std::string cwd;
};

struct Outcome {
  int status = -1;  // exit status; -1 when a signal ended it
  int signal = 0;   // the signal that ended it
  std::string out, err;
  long peak_kib = 0;  // the most memory the process held
};

// A started child; Wait() collects it.
class Process {
 public:
  // `args[0]` is the program's path.
  Process(const std::vector<std::string> &args, const RunOptions &options = {});
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // Keys typed on the terminal ("\x03" is Ctrl-C); false when they could not be.
  bool Type(const std::string &keys);
  Outcome Wait();

 private:
  RunOptions options_;
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1, err_pipe_ = -1, terminal_fd_ = -1;
  bool terminal_is_err_ = false;
  bool waited_ = false;
};

// Runs it to its end.
Outcome Run(const std::vector<std::string> &args, const RunOptions &options = {});

}  // namespace zolt_test
