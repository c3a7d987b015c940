// Linked into libzoltemu.so and zolt only: there the real machine is the host until an application
// attaches an emulated device, so the library reaches the real device as it does on Windows.
#include "linux_host.h"

const seam::Host &seam::DefaultHost() { return linuxhost::Real(); }
