// The SCSI generic nodes of this machine as udev describes them: what `zolt devices` shows and
// how the bulk bridge finds the USB device behind the display. What sysfs says only explains;
// on the SCSI route the library's own identity check decides.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace linuxhost {

struct UsbLocation {
  int bus = 0, address = 0;  // busnum, devnum: /dev/bus/usb/BBB/AAA
  int interface = 0;         // bInterfaceNumber of the mass-storage interface
};

struct SgNode {
  int number = 0;                  // N of /dev/sgN
  std::string path;                // "/dev/sgN"
  std::string vendor, model;       // the SCSI identity, trailing blanks cut
  std::optional<UsbLocation> usb;  // when the node sits on a USB device
  int open_error = 0;              // errno of access(path, R_OK | W_OK); 0 when this user may use it
  // Vendor beginning "OVRA" or model beginning "Pelnavio": the identity the library looks for.
  bool LooksLikeDevice() const;
};

// Every scsi_generic node that udev knows, by number.
std::vector<SgNode> ListSgNodes();

// The first node that looks like the device and sits on USB.
std::optional<SgNode> FindUsbDevice();

}  // namespace linuxhost
