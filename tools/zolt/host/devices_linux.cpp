// The Linux host's own command: devices, the SCSI generic nodes and whether this user may use
// the display device's.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli_text.h"
#include "command.h"
#include "linux/devices.h"
#include "linux/linux_host.h"
#include "realdevice.h"
#include "zoltapi.h"

namespace zoltcli {
namespace {

// The rule as installed beside this zolt (PREFIX/bin/zolt, PREFIX/lib/udev/rules.d/), else its name.
std::string RulePath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, static_cast<std::size_t>(n));
    path.erase(path.find_last_of('/') + 1);
    path += "../lib/udev/rules.d/60-zoltapi.rules";
    char resolved[4096];
    if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  }
  return "60-zoltapi.rules";
}

std::string UsbNode(const linuxhost::UsbLocation &usb) {
  char path[40];
  std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", usb.bus, usb.address);
  return path;
}

std::string Access(int error) {
  return error == 0 ? "read-write" : std::string("no access (") + std::strerror(error) + ")";
}

// The nodes, their identity, whether this user may open them read-write and what to do if not;
// 0 when a usable device is there. Usable means what `ls` needs: the route's node opens, and
// the library finds the device there and has it answer its inquiry.
int ListDevices() {
  const bool usb_route = linuxhost::UsbRouteAsked();
  const auto nodes = linuxhost::ListSgNodes();
  if (nodes.empty()) {
    std::printf("no SCSI generic nodes (/dev/sgN): is the device plugged in, and the sg driver loaded "
                "(sudo modprobe sg)?\n");
    return 1;
  }
  bool usable = false, blocked = false;
  for (const auto &node : nodes) {
    char usb[32] = "-";
    if (node.usb) std::snprintf(usb, sizeof usb, "usb %03d/%03d", node.usb->bus, node.usb->address);
    std::printf("%-10s %-8s %-16s %-12s %s%s\n", node.path.c_str(), node.vendor.c_str(), node.model.c_str(), usb,
                Access(node.open_error).c_str(), node.LooksLikeDevice() ? "  <- the display device" : "");
    if (!node.LooksLikeDevice()) continue;
    int error = node.open_error;
    // The USB route sends the commands through the USB device's own node.
    if (usb_route && node.usb) {
      const std::string path = UsbNode(*node.usb);
      error = ::access(path.c_str(), R_OK | W_OK) == 0 ? 0 : errno;
      std::printf("%-10s %-8s %-16s %-12s %s  (the USB route's node)\n", path.c_str(), "", "", "", Access(error).c_str());
    }
    (error == 0 ? usable : blocked) = true;
  }
  if (usable) {
    // A node that opens is not yet a device that answers: ask it as `ls` would.
    std::string attach_error;
    if (realdevice::Attach(&attach_error) && ZOLT1_GetDevice() == 1 && ZOLT1_Inquiry() == 1) return 0;
    std::printf("\nThe display device's node opens, but the device does not answer its commands over %s: unplug "
                "it and plug it in again (zolt --trace ls shows the library's lines).\n",
                usb_route ? "USB (--transport usb)" : "SCSI generic (--transport scsi)");
    return 1;
  }
  if (blocked) {
    std::printf("\nThis user may not open the display device's node for reading and writing, which its commands "
                "need.\nInstall the udev rule that comes with zolt, then unplug the device and plug it in again:\n"
                "  sudo cp %s /etc/udev/rules.d/\n"
                "  sudo udevadm control --reload-rules\n"
                "  sudo udevadm trigger --subsystem-match=scsi_generic --subsystem-match=usb\n"
                "The rule gives the node to the plugdev group and to the user at the machine's seat.\n",
                RulePath().c_str());
  } else {
    std::printf("\nNo node looks like the display device (vendor OVRA or model Pelnavio): is it plugged in?\n");
  }
  return 1;
}

// Its row names the device, so that --transport takes effect (the route is the library's at
// its load) before the listing asks the device as that route would; it then runs alone.
struct DevicesCommand final : Command {
  void Define(CLI::App &, Invocation &) override {}
  Needs Needed(Needs) const override { return Needs::kNothing; }
  int RunAlone(Invocation &) override { return ListDevices(); }
};

constexpr CommandRow kRows[] = {
    Row<DevicesCommand>("devices", "the SCSI generic nodes, which is the display device, and whether you may use it",
                        Needs::kDevice),
};

}  // namespace

const Family kHostCommands{kRows};

}  // namespace zoltcli
