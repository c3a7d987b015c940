/*
 * Starts a child with chosen standard streams, environment and directory, then gathers its output,
 * exit and memory use. The constructor does the set-up and the fork; a failure before the fork
 * leaves pid_ at -1, and Wait then returns a default Outcome. Output kept in anonymous files is
 * read after the child ends, whereas a terminal or error pipe is drained while it runs. The
 * descriptors Wait needs are members, closed by the destructor at the latest.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace zolt_test {
namespace {

// An anonymous file for a stream: a child that writes a lot never waits on a reader.
int AnonymousFile(const char *name) { return memfd_create(name, MFD_CLOEXEC); }

// The child wrote through the same open file, so the shared offset stands where its output ended
// and must go back to 0. A descriptor of -1 gives empty text.
std::string ReadFrom(int fd) {
  std::string text;
  if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

void Close(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

Process::Process(const std::vector<std::string> &args, const RunOptions &options) : options_(options) {
  // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
  std::vector<std::string> words = args;
  std::vector<char *> argv;
  for (auto &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  // Names in options.env are dropped here and added again below if they have a value, so a
  // replaced variable does not appear twice. "PATH=/bin" is looked up as "PATH".
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (options.env.count(entry.substr(0, entry.find('='))) == 0) entries.push_back(entry);
  }
  for (const auto &[name, value] : options.env)
    if (value) entries.push_back(name + "=" + *value);
  std::vector<char *> envp;
  for (auto &entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int in = -1;
  if (options.input_text) {
    in = AnonymousFile("zolt-test-in");
    const std::string &text = *options.input_text;
    if (in < 0 || write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        lseek(in, 0, SEEK_SET) != 0)
      return;
  } else {
    in = open(options.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
  }
  int slave = -1;
  if (options.terminal || options.terminal_stderr) {
    if (openpty(&terminal_fd_, &slave, nullptr, nullptr, nullptr) != 0) {
      close(in);
      return;
    }
    fcntl(terminal_fd_, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    terminal_is_err_ = !options.terminal;
  }
  int out = -1;
  if (options.terminal) {
    out = slave;
  } else if (!options.stdout_path.empty()) {
    out = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } else {
    out = out_fd_ = AnonymousFile("zolt-test-out");
  }
  int err = slave;
  if (options.stderr_reader && !options.terminal && !options.terminal_stderr) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
      err_pipe_ = ends[0];
      err = ends[1];
    }
  } else if (!options.terminal && !options.terminal_stderr) {
    err = err_fd_ = AnonymousFile("zolt-test-err");
  }
  const char *cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  if (out >= 0 && err >= 0) pid_ = fork();
  if (pid_ == 0) {
    if (slave >= 0) {
      // Only a session leader without a controlling terminal can take one, so setsid must come
      // before TIOCSCTTY.
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
    }
    // The copies made by dup2 lose the close-on-exec flag, so the program inherits these three
    // while the originals close at execve.
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (cwd != nullptr && chdir(cwd) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    const char *why = strerror(errno);
    (void)!write(STDERR_FILENO, "cannot start the program: ", 26);
    (void)!write(STDERR_FILENO, why, strlen(why));
    // _exit and not exit, so the child neither flushes its copy of the parent's stdio buffers nor
    // runs the parent's exit handlers.
    _exit(127);
  }
  close(in);
  // The parent must drop its copy of the terminal's far side, or reading in Wait could go on for
  // ever. The same goes for the pipe's write end below.
  if (slave >= 0) close(slave);
  if (out >= 0 && out != slave && out != out_fd_) close(out);
  if (err_pipe_ >= 0 && err >= 0) close(err);
}

Process::~Process() {
  // Waiting here keeps the child from staying a zombie, at the cost of blocking until it ends.
  if (started() && !waited_) Wait();
  Close(out_fd_);
  Close(err_fd_);
  Close(err_pipe_);
  Close(terminal_fd_);
}

bool Process::Type(const std::string &keys) {
  return terminal_fd_ >= 0 && write(terminal_fd_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

Outcome Process::Wait() {
  Outcome run;
  if (!started() || waited_) return run;
  waited_ = true;
  std::string shown;
  if (terminal_fd_ >= 0) {
    // A terminal holds little: it is read while the child runs, to its end (EIO once the child
    // and everyone it started have closed their side).
    char buffer[65536];
    for (;;) {
      pollfd ready = {terminal_fd_, POLLIN, 0};
      const int polled = poll(&ready, 1, options_.silence_ms > 0 ? options_.silence_ms : -1);
      if (polled < 0 && errno == EINTR) continue;
      // A timeout ends the reading, not the child; wait4 below still waits for it to exit.
      if (polled <= 0) break;
      const ssize_t n = read(terminal_fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      shown.append(buffer, static_cast<std::size_t>(n));
      if (options_.on_screen) options_.on_screen(shown, *this);
    }
  }
  std::string piped;
  if (err_pipe_ >= 0) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(err_pipe_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      piped.append(buffer, static_cast<std::size_t>(n));
      if (!options_.stderr_reader(piped)) break;
    }
    // Closed before wait4, so a child still writing gets an error instead of blocking on a full
    // pipe nobody reads.
    Close(err_pipe_);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.peak_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.out = terminal_fd_ >= 0 && !terminal_is_err_ ? shown : ReadFrom(out_fd_);
  run.err = terminal_fd_ >= 0 && terminal_is_err_ ? shown : err_fd_ >= 0 ? ReadFrom(err_fd_) : piped;
  return run;
}

Outcome Run(const std::vector<std::string> &args, const RunOptions &options) { return Process(args, options).Wait(); }

}  // namespace zolt_test
