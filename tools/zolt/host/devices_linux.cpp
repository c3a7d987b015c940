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
#include "output.h"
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

std::string Access(int error) {
  return error == 0 ? "read-write" : std::string("no access (") + std::strerror(error) + ")";
}

// The nodes, their identity, whether this user may open them read-write and what to do if not;
// 0 when a usable device is there. Usable means what `ls` needs: the route's node opens, and
// the library finds the device there and has it answer its inquiry.
int ListDevices(const Output &output) {
  const bool usb_route = linuxhost::UsbRouteAsked();
  const auto nodes = linuxhost::ListSgNodes();
  Json listed = Json::array();
  std::string text;
  if (nodes.empty())
    text = "no SCSI generic nodes (/dev/sgN): is the device plugged in, and the sg driver loaded (sudo modprobe sg)?\n";
  bool usable = false, blocked = false;
  for (const auto &node : nodes) {
    char usb[32] = "-";
    if (node.usb) std::snprintf(usb, sizeof usb, "usb %03d/%03d", node.usb->bus, node.usb->address);
    const std::string access = Access(node.open_error);
    text += Format("%-10s %-8s %-16s %-12s %s%s\n", node.path.c_str(), node.vendor.c_str(), node.model.c_str(), usb,
                   access.c_str(), node.LooksLikeDevice() ? "  <- the display device" : "");
    listed.push_back({{"node", node.path},
                      {"vendor", node.vendor},
                      {"model", node.model},
                      {"usb", node.usb ? Json{{"bus", node.usb->bus}, {"address", node.usb->address}} : Json(nullptr)},
                      {"access", access},
                      {"display_device", node.LooksLikeDevice()}});
    if (!node.LooksLikeDevice()) continue;
    int error = node.open_error;
    // The USB route sends the commands through the USB device's own node.
    if (usb_route && node.usb) {
      const std::string path = Format("/dev/bus/usb/%03d/%03d", node.usb->bus, node.usb->address);
      error = ::access(path.c_str(), R_OK | W_OK) == 0 ? 0 : errno;
      text += Format("%-10s %-8s %-16s %-12s %s  (the USB route's node)\n", path.c_str(), "", "", "",
                     Access(error).c_str());
    }
    (error == 0 ? usable : blocked) = true;
  }
  // A node that opens is not yet a device that answers: ask it as `ls` would.
  std::string attach_error;
  // Shared, as a listing: a run writing the device is waited for, not broken into.
  if (usable && !(realdevice::Attach(false, &attach_error) && ZOLT1_GetDevice() == 1 && ZOLT1_Inquiry() == 1)) {
    usable = false;
    // Another run holding the device is no fault of the device's.
    if (!attach_error.empty())
      text += "\n" + attach_error + "\n";
    else
      text += Format(
          "\nThe display device's node opens, but the device does not answer its commands over %s: unplug "
          "it and plug it in again (zolt --trace ls shows the library's lines).\n",
          usb_route ? "USB (--transport usb)" : "SCSI generic (--transport scsi)");
  } else if (blocked && !usable) {
    text += Format(
        "\nThis user may not open the display device's node for reading and writing, which its commands "
        "need.\nInstall the udev rule that comes with zolt, then unplug the device and plug it in again:\n"
        "  sudo cp %s /etc/udev/rules.d/\n"
        "  sudo udevadm control --reload-rules\n"
        "  sudo udevadm trigger --subsystem-match=scsi_generic --subsystem-match=usb\n"
        "The rule gives the node to the plugdev group and to the user at the machine's seat.\n",
        RulePath().c_str());
  } else if (!usable && !blocked && !nodes.empty()) {
    text += "\nNo node looks like the display device (vendor OVRA or model Pelnavio): is it plugged in?\n";
  }
  Answer(output, listed, text);
  return usable ? 0 : 1;
}

// Its row names the device, so that --transport takes effect (the route is the library's at
// its load) before the listing asks the device as that route would; it then runs alone.
struct DevicesCommand final : Command {
  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_flag("--json", invocation.output.json,
                     "a JSON array of {node, vendor, model, usb, access, display_device}");
  }
  Needs Needed(Needs) const override { return Needs::kNothing; }
  int RunAlone(Invocation &invocation) override { return ListDevices(invocation.output); }
};

constexpr CommandRow kRows[] = {
    Row<DevicesCommand>("devices", "the SCSI generic nodes, which is the display device, and whether you may use it",
                        Needs::kDevice),
};

}  // namespace

const Family kHostCommands{kRows};

}  // namespace zoltcli
