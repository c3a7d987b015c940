// The builds without a server for the page: zolt.exe, until an HTTP library builds for it.
#include "device.h"
#include "serve.h"

namespace zoltcli {

bool ServeOffered() { return false; }
bool ServeInProcess() { return false; }
int ServeElsewhere(int, char **) { throw Failure("this build of zolt has no serve command"); }

int Serve(TraceMonitor &, const ServeOptions &) { throw Failure("this build of zolt has no serve command"); }

}  // namespace zoltcli
