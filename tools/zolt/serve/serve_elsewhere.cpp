// zolt without the page's server linked in: `zolt serve` runs zolt-serve, the same tool with
// the server, from beside this program. The server brings two dozen shared libraries (the HTTP
// server's TLS and compression among them) that every other command would otherwise load at
// each start.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "device.h"
#include "serve.h"

namespace zoltcli {

bool ServeOffered() { return true; }
bool ServeInProcess() { return false; }

int ServeElsewhere(int argc, char **argv) {
  (void)argc;
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) throw Failure(std::string("cannot find zolt's own directory: ") + std::strerror(errno));
  self[length] = '\0';
  std::string helper(self);
  helper = helper.substr(0, helper.rfind('/') + 1) + "zolt-serve";
  argv[0] = helper.data();
  execv(helper.c_str(), argv);
  throw Failure("cannot run " + helper + ": " + std::strerror(errno) + " (it is installed beside zolt)");
}

int Serve(TraceMonitor &, const ServeOptions &) { throw Failure("this zolt runs the page's server as zolt-serve"); }

}  // namespace zoltcli
