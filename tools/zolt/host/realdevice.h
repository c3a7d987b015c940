// zolt on Linux without an image: the real device, reached through the library on the real
// Linux host (SCSI generic nodes, or libusb for --transport usb). The emulated platform
// (platform_emu.cpp) hands over to these when no image is named.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zoltcli::realdevice {

// The library works on the real machine from now on, this run holding the device's nodes
// (exclusively to `write`): a run that holds them is waited for a few seconds, then named.
bool Attach(bool write, std::string *error);
std::string Name();  // "the USB display device"
// Locks these nodes for the rest of the run (flock, exclusive to `write`), waiting a few seconds
// for a run that holds one; false with a message naming that run when the wait ends.
bool LockNodes(const std::vector<std::string> &paths, bool write, std::string *error);
// The SCSI identity of the display's node ("OVRA Pelnavio Display"), "" when none is seen.
std::string Identity();
// The tool's own trace viewer on the real machine.
void ReceiveTrace(std::function<void(const std::string &line)> sink);
void PauseTrace(bool paused);

// "scsi" (the default) or "usb". The library picks its transport when it is loaded, so a
// route other than the one this process was started with starts the tool again on that route
// (same arguments, $ZOLTAPI_TRANSPORT set); returns only when the route is already the one asked.
void UseRoute(const std::string &route, char **argv);
bool UsbRouteAsked();

}  // namespace zoltcli::realdevice
