// A Linux machine without hardware: umockdev's testbed with SCSI generic nodes (/dev/sgN) and a
// USB device node (/dev/bus/usb/BBB/AAA) whose ioctls are answered in this process, by the
// project's emulated firmware (and bulk-only bridge) or by a plain disk that knows INQUIRY only.
// The sysfs entries are those udev shows for a USB disk, so discovery, `zolt devices` and the
// bridge see a machine laid out as a real one. Needs the process to run under umockdev-wrapper.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge.h"
#include "firmware.h"

namespace fake {

// What one SG_IO does instead of reaching the firmware.
struct SgFault {
  enum Kind { kNone, kErrno, kHostStatus, kDriverStatus, kShort, kCheck } kind = kNone;
  int value = 0;             // errno, host or driver status, bytes delivered (both ways), kCheck's ASC (0: 0x20)
  bool from_now_on = false;  // every later SG_IO too (a device that has gone)
};

struct SgNode {
  int number = 0;
  std::string vendor, model;
  std::shared_ptr<emu::Firmware> firmware;  // none: a plain disk
  std::string syspath;                      // of the sg node

  std::mutex mutex;                             // the handler runs on umockdev's thread
  std::vector<std::vector<std::uint8_t>> cdbs;  // every command block, as sent
  std::vector<std::uint32_t> timeouts_ms;
  std::vector<int> directions;  // SG_DXFER_* of each
  unsigned calls = 0, fault_at = 0;
  SgFault fault;

  // Fault: the Nth SG_IO from now (1 = the next).
  void Fail(unsigned nth, SgFault what) {
    std::lock_guard lock(mutex);
    fault_at = calls + nth;
    fault = what;
  }
  // Answers every SG_IO again, as a device plugged back in.
  void Heal() {
    std::lock_guard lock(mutex);
    fault_at = 0;
  }
  std::vector<std::vector<std::uint8_t>> Cdbs() {
    std::lock_guard lock(mutex);
    return cdbs;
  }
};

// The USB side of a device: the usbfs node and the bulk-only device behind it.
struct UsbNode {
  int bus = 1, address = 2;
  emu::Bridge bridge;
  std::mutex mutex;
  std::vector<std::string> calls;         // "claim 0", "disconnect 0", "bulk 0x07 31", "clear_halt 0x82", "reset", ...
  unsigned stall_at = 0, bulk_calls = 0;  // fault: the Nth bulk URB from now stalls
  void Stall(unsigned nth) {
    std::lock_guard lock(mutex);
    stall_at = bulk_calls + nth;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // URBs submitted and not yet reaped (their client-side copies), in order.
  std::vector<UMockdevIoctlData *> flying;
};

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // /dev/sgN with this SCSI identity on a plain SCSI host adapter.
  SgNode &AddDisk(int number, const std::string &vendor, const std::string &model);
  // /dev/sgN for the display device on USB: its firmware answers SG_IO, and with `usb` the
  // node sits on /dev/bus/usb/001/ADDRESS, whose bulk pipes reach the same firmware.
  SgNode &AddDevice(int number, std::shared_ptr<emu::Firmware> firmware, bool usb = false);
  UsbNode &Usb() { return *usb_; }

  std::string RootDir() const;

 private:
  UMockdevTestbed *testbed_ = nullptr;
  std::vector<std::unique_ptr<SgNode>> nodes_;
  std::vector<UMockdevIoctlBase *> handlers_;
  std::unique_ptr<UsbNode> usb_;
  SgNode &Add(int number, const std::string &vendor, const std::string &model, const std::string &parent);
  // The ioctls of the node `dev` go to `handle` (a "handle-ioctl" handler) with `node`.
  void Answer(const std::string &dev, GCallback handle, void *node);
};

}  // namespace fake
