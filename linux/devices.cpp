/*
 * Asks libudev for the machine's SCSI generic nodes and describes each by its number, SCSI
 * identity, USB position and whether this user may open it. ListSgNodes gets the function table
 * from LoadUdev, walks the nodes udev reports and reads their sysfs attributes through the small
 * helpers. FindUsbDevice takes its answer from that list. The table is shared by all calls and is
 * loaded at most once per process. Without libudev the list is simply empty.
 */
#include "devices.h"

#include <dlfcn.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

namespace linuxhost {
namespace {

// libudev, opened at the first listing rather than by the loader at every start: the programs
// that link this (zolt above all, which mostly works on an image) seldom list the nodes.
struct Udev {
  // decltype takes only the types from libudev.h and never uses the functions, so the table adds
  // no link-time need for the library.
  decltype(&::udev_new) udev_new;
  decltype(&::udev_unref) udev_unref;
  decltype(&::udev_enumerate_new) udev_enumerate_new;
  decltype(&::udev_enumerate_unref) udev_enumerate_unref;
  decltype(&::udev_enumerate_add_match_subsystem) udev_enumerate_add_match_subsystem;
  decltype(&::udev_enumerate_scan_devices) udev_enumerate_scan_devices;
  decltype(&::udev_enumerate_get_list_entry) udev_enumerate_get_list_entry;
  decltype(&::udev_list_entry_get_next) udev_list_entry_get_next;
  decltype(&::udev_list_entry_get_name) udev_list_entry_get_name;
  decltype(&::udev_device_new_from_syspath) udev_device_new_from_syspath;
  decltype(&::udev_device_unref) udev_device_unref;
  decltype(&::udev_device_get_sysname) udev_device_get_sysname;
  decltype(&::udev_device_get_sysattr_value) udev_device_get_sysattr_value;
  decltype(&::udev_device_get_parent_with_subsystem_devtype) udev_device_get_parent_with_subsystem_devtype;
};

// Null, said once on standard error, when the library or one of its functions is missing.
const Udev *LoadUdev() {
  // The static keeps the outcome of the first call, failure included: a later call neither tries
  // again nor repeats the message. The library is never closed after success, so the pointers hold
  // for the life of the process.
  static const Udev *const loaded = []() -> const Udev * {
    static Udev functions;
    void *library = dlopen("libudev.so.1", RTLD_NOW | RTLD_LOCAL);
    bool complete = library != nullptr;
    const auto bind = [&](auto &slot, const char *name) {
      // After the first failure no further dlsym runs, so dlerror() below still tells of that
      // failure.
      if (!complete) return;
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
      complete = slot != nullptr;
    };
    bind(functions.udev_new, "udev_new");
    bind(functions.udev_unref, "udev_unref");
    bind(functions.udev_enumerate_new, "udev_enumerate_new");
    bind(functions.udev_enumerate_unref, "udev_enumerate_unref");
    bind(functions.udev_enumerate_add_match_subsystem, "udev_enumerate_add_match_subsystem");
    bind(functions.udev_enumerate_scan_devices, "udev_enumerate_scan_devices");
    bind(functions.udev_enumerate_get_list_entry, "udev_enumerate_get_list_entry");
    bind(functions.udev_list_entry_get_next, "udev_list_entry_get_next");
    bind(functions.udev_list_entry_get_name, "udev_list_entry_get_name");
    bind(functions.udev_device_new_from_syspath, "udev_device_new_from_syspath");
    bind(functions.udev_device_unref, "udev_device_unref");
    bind(functions.udev_device_get_sysname, "udev_device_get_sysname");
    bind(functions.udev_device_get_sysattr_value, "udev_device_get_sysattr_value");
    bind(functions.udev_device_get_parent_with_subsystem_devtype, "udev_device_get_parent_with_subsystem_devtype");
    if (complete) return &functions;
    std::fprintf(stderr, "cannot load libudev.so.1 (%s): the SCSI generic nodes cannot be listed\n", dlerror());
    return nullptr;
  }();
  return loaded;
}

struct UdevDeleter {
  const Udev *u;
  void operator()(udev *context) const { u->udev_unref(context); }
  void operator()(udev_enumerate *walk) const { u->udev_enumerate_unref(walk); }
  void operator()(udev_device *device) const { u->udev_device_unref(device); }
};

// Null device or absent attribute gives an empty string. SCSI pads its identity fields with
// blanks, so a vendor read as "OVRA    " comes back as "OVRA".
std::string Attribute(const Udev &u, udev_device *device, const char *name) {
  const char *value = device ? u.udev_device_get_sysattr_value(device, name) : nullptr;
  std::string text = value ? value : "";
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

// A decimal attribute, or -1 when absent or not a plain number.
int Number(const Udev &u, udev_device *device, const char *name, int base = 10) {
  const std::string text = Attribute(u, device, name);
  if (text.empty()) return -1;
  char *end = nullptr;
  const long value = std::strtol(text.c_str(), &end, base);
  // The whole text must be digits of the base, and the range is checked before the value is
  // narrowed to int.
  return *end == '\0' && value >= 0 && value <= 0xFFFF ? static_cast<int>(value) : -1;
}

std::optional<UsbLocation> UsbOf(const Udev &u, udev_device *node) {
  // Parents belong to the child: they are not unref'd.
  udev_device *interface = u.udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_interface");
  udev_device *device = u.udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device");
  if (interface == nullptr || device == nullptr) return std::nullopt;
  UsbLocation location;
  location.bus = Number(u, device, "busnum");
  location.address = Number(u, device, "devnum");
  // sysfs writes this one in hexadecimal: "0a" is 10 here, while base 10 would stop at the "a" and
  // give -1.
  location.interface = Number(u, interface, "bInterfaceNumber", 16);
  if (location.bus < 0 || location.address < 0 || location.interface < 0) return std::nullopt;
  return location;
}

}  // namespace

// Searching backwards from position 0 can match only at the start, so each test is for a prefix,
// case included.
bool SgNode::LooksLikeDevice() const { return vendor.rfind("OVRA", 0) == 0 || model.rfind("Pelnavio", 0) == 0; }

std::vector<SgNode> ListSgNodes() {
  std::vector<SgNode> nodes;
  const Udev *loaded = LoadUdev();
  if (loaded == nullptr) return nodes;
  const Udev &u = *loaded;
  // Declared before the walk and the nodes, so it is released after them.
  std::unique_ptr<udev, UdevDeleter> context(u.udev_new(), UdevDeleter{&u});
  if (!context) return nodes;
  std::unique_ptr<udev_enumerate, UdevDeleter> walk(u.udev_enumerate_new(context.get()), UdevDeleter{&u});
  if (!walk || u.udev_enumerate_add_match_subsystem(walk.get(), "scsi_generic") < 0 ||
      u.udev_enumerate_scan_devices(walk.get()) < 0)
    return nodes;
  for (udev_list_entry *entry = u.udev_enumerate_get_list_entry(walk.get()); entry != nullptr;
       entry = u.udev_list_entry_get_next(entry)) {
    std::unique_ptr<udev_device, UdevDeleter> node(
        u.udev_device_new_from_syspath(context.get(), u.udev_list_entry_get_name(entry)), UdevDeleter{&u});
    // A node can vanish between the scan and this lookup; it is left out and the rest are still
    // listed.
    if (!node) continue;
    const char *name = u.udev_device_get_sysname(node.get());
    if (name == nullptr || std::strncmp(name, "sg", 2) != 0) continue;
    char *end = nullptr;
    const long number = std::strtol(name + 2, &end, 10);
    // "sg12" gives 12; "sg" alone and "sg1x" are skipped.
    if (end == name + 2 || *end != '\0' || number < 0 || number > 255) continue;
    SgNode sg;
    sg.number = static_cast<int>(number);
    sg.path = "/dev/" + std::string(name);
    // Vendor and model are attributes of the SCSI device above the node. With no such parent both
    // stay empty.
    udev_device *scsi = u.udev_device_get_parent_with_subsystem_devtype(node.get(), "scsi", "scsi_device");
    sg.vendor = Attribute(u, scsi, "vendor");
    sg.model = Attribute(u, scsi, "model");
    sg.usb = UsbOf(u, node.get());
    // Only permissions are tested; the node is not opened. One that fails is still listed, with
    // its reason.
    sg.open_error = ::access(sg.path.c_str(), R_OK | W_OK) == 0 ? 0 : errno;
    nodes.push_back(std::move(sg));
  }
  // By number, not by name, so sg2 comes before sg10.
  std::sort(nodes.begin(), nodes.end(), [](const SgNode &a, const SgNode &b) { return a.number < b.number; });
  return nodes;
}

std::optional<SgNode> FindUsbDevice() {
  for (SgNode &node : ListSgNodes()) {
    // The usb test lets a caller dereference usb in the result unchecked, as the bridge does.
    // open_error plays no part in the choice.
    if (node.LooksLikeDevice() && node.usb) return node;
  }
  return std::nullopt;
}

}  // namespace linuxhost
