// The Linux host's own command: devices, the SCSI generic nodes and whether this user may use
// the display device's.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli_text.h"
#include "command.h"
#include "output.h"
#include "linux/devices.h"
#include "linux/linux_host.h"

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

// The nodes, their identity, whether this user may open them read-write and what to do if not;
// 0 when a usable device is there.
int ListDevices(const Output &output) {
  const auto nodes = linuxhost::ListSgNodes();
  Json listed = Json::array();
  std::string text;
  if (nodes.empty())
    text = "no SCSI generic nodes (/dev/sgN): is the device plugged in, and the sg driver loaded (sudo modprobe sg)?\n";
  bool usable = false, blocked = false;
  for (const auto &node : nodes) {
    char usb[32] = "-";
    if (node.usb) std::snprintf(usb, sizeof usb, "usb %03d/%03d", node.usb->bus, node.usb->address);
    const std::string access = node.open_error == 0 ? "read-write" : std::string("no access (") + std::strerror(node.open_error) + ")";
    text += Format("%-10s %-8s %-16s %-12s %s%s\n", node.path.c_str(), node.vendor.c_str(), node.model.c_str(), usb,
                   access.c_str(), node.LooksLikeDevice() ? "  <- the display device" : "");
    listed.push_back({{"node", node.path},
                      {"vendor", node.vendor},
                      {"model", node.model},
                      {"usb", node.usb ? Json{{"bus", node.usb->bus}, {"address", node.usb->address}} : Json(nullptr)},
                      {"access", access},
                      {"display_device", node.LooksLikeDevice()}});
    if (node.LooksLikeDevice()) (node.open_error == 0 ? usable : blocked) = true;
  }
  if (blocked && !usable) {
    text += Format("\nThis user may not open the display device's node for reading and writing, which its commands "
                   "need.\nInstall the udev rule that comes with zolt, then unplug the device and plug it in again:\n"
                   "  sudo cp %s /etc/udev/rules.d/\n"
                   "  sudo udevadm control --reload-rules\n"
                   "  sudo udevadm trigger --subsystem-match=scsi_generic\n"
                   "The rule gives the node to the plugdev group and to the user at the machine's seat.\n",
                   RulePath().c_str());
  } else if (!usable && !nodes.empty()) {
    text += "\nNo node looks like the display device (vendor OVRA or model Pelnavio): is it plugged in?\n";
  }
  Answer(output, listed, text);
  return usable ? 0 : 1;
}

struct DevicesCommand final : Command {
  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_flag("--json", invocation.output.json,
                     "a JSON array of {node, vendor, model, usb, access, display_device}");
  }
  int RunAlone(Invocation &invocation) override { return ListDevices(invocation.output); }
};

constexpr CommandRow kRows[] = {
    Row<DevicesCommand>("devices", "the SCSI generic nodes, which is the display device, and whether you may use it",
                        Needs::kNothing),
};

}  // namespace

const Family kHostCommands{kRows};

}  // namespace zoltcli
