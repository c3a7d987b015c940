// One zolt per real device: the lock on the device's nodes, shared to read and exclusive to
// write, waited for a few seconds and then named, as an image's is. Regular files stand in for
// the nodes here (umockdev's nodes are sockets, a new one at every open, which no lock spans).
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <fstream>
#include <string>

#include "realdevice.h"
#include "scratch_dir.h"

namespace {

// A child that holds `path` locked until it is told to end; returns its pid once it holds it.
pid_t Holding(const std::string &path, int operation, int *release) {
  int ready[2], done[2];
  if (pipe(ready) != 0 || pipe(done) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(done[1]);  // the end that tells it to go: the parent's copy alone
    const int fd = open(path.c_str(), O_RDONLY);
    char byte = flock(fd, operation) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    (void)!read(done[0], &byte, 1);
    _exit(0);
  }
  char byte = 0;
  (void)!read(ready[0], &byte, 1);
  close(ready[0]);
  close(ready[1]);
  close(done[0]);
  *release = done[1];
  return byte == 'y' ? pid : -1;
}

TEST(DeviceLock, AWriterWaitsThenNamesTheRunThatHoldsTheDevice) {
  zolt_test::ScratchDir dir{"zolt-lock"};
  const std::string node = (dir.path() / "sg0").string();
  std::ofstream(node).put('x');
  struct Case {
    int held_as;  // the other run's lock
    bool write;   // this run's
    bool waits;
  };
  for (const Case c : {Case{LOCK_EX, false, true}, Case{LOCK_EX, true, true}, Case{LOCK_SH, true, true},
                       Case{LOCK_SH, false, false}}) {
    SCOPED_TRACE(std::string(c.held_as == LOCK_EX ? "held to write" : "held to read") +
                 (c.write ? ", wanted to write" : ", wanted to read"));
    int release = -1;
    const pid_t holder = Holding(node, c.held_as, &release);
    ASSERT_GT(holder, 0);
    // A lock of its own for each case: the one a previous case got is released by a new process
    // only, so this case runs in one.
    const pid_t runner = fork();
    if (runner == 0) {
      std::string error;
      const auto started = std::chrono::steady_clock::now();
      const bool locked = zoltcli::realdevice::LockNodes({node}, c.write, &error);
      const auto waited = std::chrono::steady_clock::now() - started;
      const std::string expected = "the USB display device (" + node + ") is in use by process " +
                                   std::to_string(holder) + " (";
      bool right = c.waits ? !locked && error.rfind(expected, 0) == 0 && waited >= std::chrono::seconds(4)
                           : locked && error.empty();
      if (!right)
        std::fprintf(stderr, "locked %d after %lld ms: %s\n", locked,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()),
                     error.c_str());
      _exit(right ? 0 : 1);
    }
    int status = 0;
    waitpid(runner, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(release);
    waitpid(holder, &status, 0);
  }
}

}  // namespace
