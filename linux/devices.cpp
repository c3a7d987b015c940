#include "devices.h"

#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace linuxhost {
namespace {

struct UdevDeleter {
  void operator()(udev *u) const { udev_unref(u); }
  void operator()(udev_enumerate *e) const { udev_enumerate_unref(e); }
  void operator()(udev_device *d) const { udev_device_unref(d); }
};

std::string Attribute(udev_device *device, const char *name) {
  const char *value = device ? udev_device_get_sysattr_value(device, name) : nullptr;
  std::string text = value ? value : "";
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

// A decimal attribute, or -1 when absent or not a plain number.
int Number(udev_device *device, const char *name, int base = 10) {
  const std::string text = Attribute(device, name);
  if (text.empty()) return -1;
  char *end = nullptr;
  const long value = std::strtol(text.c_str(), &end, base);
  return *end == '\0' && value >= 0 && value <= 0xFFFF ? static_cast<int>(value) : -1;
}

std::optional<UsbLocation> UsbOf(udev_device *node) {
  // Parents belong to the child: they are not unref'd.
  udev_device *interface = udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_interface");
  udev_device *device = udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device");
  if (interface == nullptr || device == nullptr) return std::nullopt;
  UsbLocation location;
  location.bus = Number(device, "busnum");
  location.address = Number(device, "devnum");
  location.interface = Number(interface, "bInterfaceNumber", 16);
  if (location.bus < 0 || location.address < 0 || location.interface < 0) return std::nullopt;
  return location;
}

}  // namespace

bool SgNode::LooksLikeDevice() const { return vendor.rfind("OVRA", 0) == 0 || model.rfind("Pelnavio", 0) == 0; }

std::vector<SgNode> ListSgNodes() {
  std::vector<SgNode> nodes;
  std::unique_ptr<udev, UdevDeleter> context(udev_new());
  if (!context) return nodes;
  std::unique_ptr<udev_enumerate, UdevDeleter> walk(udev_enumerate_new(context.get()));
  if (!walk || udev_enumerate_add_match_subsystem(walk.get(), "scsi_generic") < 0 ||
      udev_enumerate_scan_devices(walk.get()) < 0)
    return nodes;
  udev_list_entry *entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(walk.get())) {
    std::unique_ptr<udev_device, UdevDeleter> node(
        udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    if (!node) continue;
    const char *name = udev_device_get_sysname(node.get());
    if (name == nullptr || std::strncmp(name, "sg", 2) != 0) continue;
    char *end = nullptr;
    const long number = std::strtol(name + 2, &end, 10);
    if (end == name + 2 || *end != '\0' || number < 0 || number > 255) continue;
    SgNode sg;
    sg.number = static_cast<int>(number);
    sg.path = "/dev/" + std::string(name);
    udev_device *scsi = udev_device_get_parent_with_subsystem_devtype(node.get(), "scsi", "scsi_device");
    sg.vendor = Attribute(scsi, "vendor");
    sg.model = Attribute(scsi, "model");
    sg.usb = UsbOf(node.get());
    sg.open_error = ::access(sg.path.c_str(), R_OK | W_OK) == 0 ? 0 : errno;
    nodes.push_back(std::move(sg));
  }
  std::sort(nodes.begin(), nodes.end(), [](const SgNode &a, const SgNode &b) { return a.number < b.number; });
  return nodes;
}

std::optional<SgNode> FindUsbDevice() {
  for (SgNode &node : ListSgNodes()) {
    if (node.LooksLikeDevice() && node.usb) return node;
  }
  return std::nullopt;
}

}  // namespace linuxhost
