// libhxbridge.so: the bulk bridge the library's USB route loads in place of hxbridge.dll, on
// libusb. It finds the display by its SCSI identity in sysfs and walks up to the USB device
// under it (the device's USB ids are not known in advance), takes the mass-storage interface
// from usb-storage, and gives it back when the bridge is unloaded.
//
// Not at each close: the library closes and opens the device around every discovery, and once
// usb-storage has the interface again the SCSI device under it (the only way to recognise the
// display) takes the kernel a second or more to bring back, so the open that follows would find
// nothing. Between a close and the next open the bridge keeps the device, interface released;
// the open claims it again, or, when the device has gone meanwhile, searches afresh.
//
// A pipe is named as the library names it, endpoint number minus one: pipe 6 is bulk-out 0x07,
// pipe 1 bulk-in 0x82. Each call is one bulk transfer; the bridge adds only what a bulk-only
// host must do around it: clear a stalled endpoint, read a stalled status wrapper again once,
// and reset recovery after a phase error.
#include <libusb.h>

#include <cstdint>
#include <cstring>

#include "devices.h"

namespace {

constexpr unsigned kTimeoutMs = 20000;  // an erase of a large unit is the slowest command
constexpr std::uint32_t kStatusWrapperBytes = 13;
constexpr std::uint8_t kPhaseError = 2;
constexpr std::uint8_t kClassToInterface = 0x21;  // host to device, class request, interface

struct Bridge {
  libusb_context *context = nullptr;
  libusb_device_handle *handle = nullptr;
  int interface = 0;
  bool detached = false;
  bool claimed = false;
};

// Plain data, never destroyed before the unload hook below has closed the device.
Bridge g_bridge;
Bridge &B() { return g_bridge; }

// A context lives from open to close: the machine's USB devices are enumerated afresh at each
// open, so a device plugged in again since the last one is found where it is now.
void Release() {
  Bridge &b = B();
  if (b.handle != nullptr && b.claimed) libusb_release_interface(b.handle, b.interface);
  b.claimed = false;
}

void Close() {
  Bridge &b = B();
  Release();
  if (b.handle != nullptr) {
    if (b.detached) libusb_attach_kernel_driver(b.handle, b.interface);
    libusb_close(b.handle);
  }
  b.handle = nullptr;
  b.detached = false;
  if (b.context != nullptr) libusb_exit(b.context);
  b.context = nullptr;
}

// The library unloads its bridge without closing the device: give the interface back to
// usb-storage then, so the disk is the system's again.
__attribute__((destructor)) void Unload() { Close(); }

libusb_device_handle *OpenAt(const linuxhost::UsbLocation &where) {
  libusb_device **list = nullptr;
  const ssize_t count = libusb_get_device_list(B().context, &list);
  libusb_device_handle *handle = nullptr;
  for (ssize_t i = 0; i < count; ++i) {
    if (libusb_get_bus_number(list[i]) == where.bus && libusb_get_device_address(list[i]) == where.address) {
      if (libusb_open(list[i], &handle) != 0) handle = nullptr;
      break;
    }
  }
  if (list) libusb_free_device_list(list, 1);
  return handle;
}

// Bulk-only reset recovery: the class reset, then both endpoints' halts cleared.
void ResetRecovery() {
  Bridge &b = B();
  libusb_control_transfer(b.handle, kClassToInterface, 0xFF, 0, static_cast<std::uint16_t>(b.interface), nullptr, 0,
                          kTimeoutMs);
  libusb_clear_halt(b.handle, 0x82);
  libusb_clear_halt(b.handle, 0x07);
}

std::uint8_t Transfer(std::uint8_t endpoint, std::uint32_t length, void *buffer, std::uint32_t *count) {
  if (count) *count = 0;
  Bridge &b = B();
  if (b.handle == nullptr || count == nullptr || (buffer == nullptr && length != 0) || length > INT32_MAX) return 0;
  auto *bytes = static_cast<unsigned char *>(buffer);
  int moved = 0;
  int result = libusb_bulk_transfer(b.handle, endpoint, bytes, static_cast<int>(length), &moved, kTimeoutMs);
  const bool status_read = (endpoint & 0x80) != 0 && length == kStatusWrapperBytes;
  if (result == LIBUSB_ERROR_PIPE) {
    libusb_clear_halt(b.handle, endpoint);
    // A stalled status phase: the wrapper follows the cleared halt.
    if (status_read)
      result = libusb_bulk_transfer(b.handle, endpoint, bytes, static_cast<int>(length), &moved, kTimeoutMs);
    if (result == LIBUSB_ERROR_PIPE) ResetRecovery();
  }
  if (result != 0) return 0;
  *count = static_cast<std::uint32_t>(moved);
  if (status_read && moved == static_cast<int>(kStatusWrapperBytes) && std::memcmp(bytes, "USBS", 4) == 0 &&
      bytes[12] == kPhaseError)
    ResetRecovery();
  return 1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::uint8_t USBTEST_OpenDevice() {
  Bridge &b = B();
  Release();
  // The device of the last open, if it is still there (a device unplugged meanwhile fails the
  // claim, and is searched for again wherever it is now).
  if (b.handle != nullptr && libusb_claim_interface(b.handle, b.interface) == 0) {
    b.claimed = true;
    return 1;
  }
  Close();
  if (libusb_init(&b.context) != 0) {
    b.context = nullptr;
    return 0;
  }
  const auto node = linuxhost::FindUsbDevice();
  if (!node) return 0;
  b.handle = OpenAt(*node->usb);
  if (b.handle == nullptr) return 0;
  b.interface = node->usb->interface;
  if (libusb_kernel_driver_active(b.handle, b.interface) == 1) {
    if (libusb_detach_kernel_driver(b.handle, b.interface) != 0) {
      Close();
      return 0;
    }
    b.detached = true;
  }
  if (libusb_claim_interface(b.handle, b.interface) != 0) {
    Close();
    return 0;
  }
  b.claimed = true;
  return 1;
}

__attribute__((visibility("default"))) std::uint8_t USBTEST_CloseDevice() {
  Release();
  return 1;
}

__attribute__((visibility("default"))) std::uint8_t USBTEST_BulkRead(std::uint8_t pipe, std::uint32_t length,
                                                                     void *buffer, std::uint32_t *count) {
  return Transfer(static_cast<std::uint8_t>(0x80 | ((pipe + 1) & 0x0F)), length, buffer, count);
}

__attribute__((visibility("default"))) std::uint8_t USBTEST_BulkWrite(std::uint8_t pipe, std::uint32_t length,
                                                                      void *buffer, std::uint32_t *count) {
  return Transfer(static_cast<std::uint8_t>((pipe + 1) & 0x0F), length, buffer, count);
}

}  // extern "C"
