// The real Linux machine behind the platform seam (src/win/win.h): the library's physical drives
// are the SCSI generic nodes /dev/sg0 to /dev/sg15, a pass-through request is one SG_IO, the bulk
// bridge hxbridge.dll is libhxbridge.so (libusb), and the trace viewer is whatever this process
// registers. Errno and SCSI host and driver status become Windows error codes here and nowhere
// else, so the library's failure lines read as they do on Windows.
#pragma once

#include <functional>
#include <string>

#include "win/seam.h"

namespace linuxhost {

const seam::Host &Real();

// The library's transport follows the Windows version it is shown when it loads: the NT family
// (SCSI pass-through) unless $ZOLTAPI_TRANSPORT is "usb", which shows it Windows 98 and so the
// bulk transport through libhxbridge.so.
inline constexpr const char *kTransportVariable = "ZOLTAPI_TRANSPORT";
bool UsbRouteAsked();

// The trace viewer of this process: from now on FindWindowA finds a viewer window and every
// WM_COPYDATA line it is sent reaches `sink` (text up to its first zero). An empty sink removes it.
void SetViewer(std::function<void(const std::string &line)> sink);
// While paused, FindWindowA finds no viewer, as if it had been closed: the library formats and
// sends no line.
void PauseViewer(bool paused);

// What the host reports for a failed system call or SCSI transport status.
enum class Call { kOpen, kIoctl };
win::DWORD ErrorFromErrno(int error, Call call);
win::DWORD ErrorFromHostStatus(unsigned host_status);
win::DWORD ErrorFromDriverStatus(unsigned driver_status);  // 0 when it is no transport failure

// The path a physical drive number names: "/dev/sgN".
std::string SgPath(int number);

}  // namespace linuxhost
