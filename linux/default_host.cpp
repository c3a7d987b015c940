// Linked into libzoltapi.so only: there the real machine is the host until an application
// attaches an emulated device, so the library reaches the real device as it does on Windows.
#include "host.h"

const seam::Host &seam::DefaultHost() { return linuxhost::Real(); }
