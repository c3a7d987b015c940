// The real device on Linux, reached through the library on the real Linux host.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device.h"
#include "linux/devices.h"
#include "linux/linux_host.h"
#include "realdevice.h"

namespace zoltcli::realdevice {

bool Attach(std::string *) {
  seam::Use(linuxhost::Real());
  return true;
}

std::string Name() { return "the USB display device"; }

void ReceiveTrace(std::function<void(const std::string &line)> sink) { linuxhost::SetViewer(std::move(sink)); }

void UseRoute(const std::string &route, char **argv) {
  if (route != "scsi" && route != "usb") throw Failure("--transport is scsi or usb, not \"" + route + "\"");
  if ((route == "usb") == linuxhost::UsbRouteAsked()) return;
  if (route == "usb") setenv(linuxhost::kTransportVariable, "usb", 1);
  else unsetenv(linuxhost::kTransportVariable);
  execv("/proc/self/exe", argv);
  throw Failure(std::string("cannot start again on the ") + route + " route: " + std::strerror(errno));
}

bool UsbRouteAsked() { return linuxhost::UsbRouteAsked(); }

}  // namespace zoltcli::realdevice
