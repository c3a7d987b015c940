// The user's browser, as the desktop chooses it (xdg-open), started without a shell and
// without waiting for it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "serve.h"

extern char **environ;

namespace zoltcli::serve {

bool OpenBrowser(const std::string &url, std::string *error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser's own chatter would mix with the server's lines.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string program = "xdg-open";
  char *argv[] = {program.data(), const_cast<char *>(url.c_str()), nullptr};
  pid_t pid = 0;
  const int status = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) {
    *error = std::string("xdg-open: ") + std::strerror(status);
    return false;
  }
  // xdg-open hands the address to the browser and ends; its exit is collected on a thread of
  // its own so that no zombie stays.
  std::thread([pid] {
    int ignored = 0;
    waitpid(pid, &ignored, 0);
  }).detach();
  return true;
}

}  // namespace zoltcli::serve
