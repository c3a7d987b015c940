// zolt on Linux without an image: the real device, reached through the library on the real
// Linux host (SCSI generic nodes, or libusb for --transport usb). The emulated platform
// (platform_emu.cpp) hands over to these when no image is named.
#pragma once

#include <functional>
#include <string>

namespace zoltcli::realdevice {

// The library works on the real machine from now on.
bool Attach(std::string *error);
std::string Name();  // "the USB display device"
// The tool's own trace viewer on the real machine.
void ReceiveTrace(std::function<void(const std::string &line)> sink);

// "scsi" (the default) or "usb". The library picks its transport when it is loaded, so a
// route other than the one this process was started with starts the tool again on that route
// (same arguments, $ZOLTAPI_TRANSPORT set); returns only when the route is already the one asked.
void UseRoute(const std::string &route, char **argv);
bool UsbRouteAsked();

}  // namespace zoltcli::realdevice
