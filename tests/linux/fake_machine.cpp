/*
 * Simulates SCSI generic nodes and a USB mass-storage device in a umockdev testbed, so that a
 * client's ioctls on /dev/sgN or on a usbfs node are answered here. Machine adds the sysfs entries
 * and connects a handler to each node, with the node's record as user data. A handler records the
 * call, applies a fault set for it, and takes the answer from the firmware model or from a
 * built-in reply. A USB device's two routes share one firmware object. Records must outlive their
 * handlers, so the destructor drops the handlers before the members that own the records go.
 */
#include "fake_machine.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <scsi/sg.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace fake {
namespace {

constexpr std::uint8_t kCheckCondition = 0x02;
// The driver_status bit by which sg says that sense data came with the command.
constexpr unsigned kDriverSense = 0x08;

// Builds fixed-format sense: 0x70 is a current error, key 5 an illegal request, and byte 7 counts
// the bytes after itself, 18 - 8 = 10. The default code 0x20 means an invalid operation code.
std::array<std::uint8_t, 18> IllegalRequest(std::uint8_t asc = 0x20) {
  std::array<std::uint8_t, 18> sense{};
  sense[0] = 0x70;
  sense[2] = 0x05;
  sense[7] = 10;
  sense[12] = asc;
  return sense;
}

// Follows the client pointer stored at offset in parent and gives a local copy of length bytes;
// umockdev writes changes to it back to the client when the ioctl completes. The caller owns the
// returned reference and must unref it. The error text is dropped.
UMockdevIoctlData *Resolve(UMockdevIoctlData *parent, std::size_t offset, std::size_t length) {
  GError *error = nullptr;
  UMockdevIoctlData *data = umockdev_ioctl_data_resolve(parent, offset, length, &error);
  if (error != nullptr) g_error_free(error);
  return data;
}

// One SG_IO against a node: what the kernel's sg driver and the device together would answer.
gboolean HandleSg(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user) {
  auto *node = static_cast<SgNode *>(user);
  // TRUE tells umockdev the request was handled, so each path that returns it must have completed
  // the client first, the refusals included.
  if (umockdev_ioctl_client_get_request(client) != SG_IO) {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
  }
  // The argument data holds the ioctl's pointer itself, so resolving offset 0 yields the sg header
  // it points to. The command, data and sense buffers are then resolved from pointer fields inside
  // that header.
  UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData *header_data = Resolve(arg, 0, sizeof(sg_io_hdr_t));
  auto *io = reinterpret_cast<sg_io_hdr_t *>(header_data->data);
  if (io->interface_id != 'S' || io->cmd_len < 1 || io->cmd_len > 16) {
    g_object_unref(header_data);
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return TRUE;
  }
  UMockdevIoctlData *cdb_data = Resolve(header_data, offsetof(sg_io_hdr_t, cmdp), io->cmd_len);
  UMockdevIoctlData *buffer = io->dxfer_len != 0 && io->dxferp != nullptr
                                  ? Resolve(header_data, offsetof(sg_io_hdr_t, dxferp), io->dxfer_len)
                                  : nullptr;
  UMockdevIoctlData *sense_data = io->mx_sb_len != 0 && io->sbp != nullptr
                                      ? Resolve(header_data, offsetof(sg_io_hdr_t, sbp), io->mx_sb_len)
                                      : nullptr;
  // A copy, because node->cdbs keeps the command after this request's data has been released.
  std::vector<std::uint8_t> cdb(cdb_data->data, cdb_data->data + io->cmd_len);
  const bool data_in = io->dxfer_direction == SG_DXFER_FROM_DEV;
  std::uint8_t *bytes = buffer ? buffer->data : nullptr;
  // Length is zero without a buffer, even if the header names a transfer length, so the firmware
  // is not told of bytes that have no memory behind them.
  const std::uint32_t length = buffer ? io->dxfer_len : 0;

  SgFault fault;
  {
    // The record, the call count and the choice of fault happen under one lock, which is released
    // before the command runs. Calls count from 1 and fault_at 0 means no fault: fault_at 3 hits
    // only the third call, or the third and every later one with from_now_on.
    std::lock_guard lock(node->mutex);
    node->cdbs.push_back(cdb);
    node->timeouts_ms.push_back(io->timeout);
    node->directions.push_back(io->dxfer_direction);
    ++node->calls;
    if (node->fault_at != 0 &&
        (node->calls == node->fault_at || (node->fault.from_now_on && node->calls > node->fault_at)))
      fault = node->fault;
  }

  int result = 0, error = 0;
  // The header is both input and output, so the result fields are cleared of what the client left
  // there before a branch below fills them in.
  io->status = 0;
  io->host_status = 0;
  io->driver_status = 0;
  io->sb_len_wr = 0;
  io->resid = 0;
  io->info = SG_INFO_OK;
  std::uint32_t moved = 0;
  bool check = false;
  std::array<std::uint8_t, 18> sense{};
  if (fault.kind == SgFault::kErrno) {
    // The ioctl itself fails here and the firmware never sees the command.
    result = -1;
    error = fault.value;
  } else if (fault.kind == SgFault::kHostStatus || fault.kind == SgFault::kDriverStatus) {
    if (fault.kind == SgFault::kHostStatus)
      io->host_status = static_cast<unsigned short>(fault.value);
    else
      io->driver_status = static_cast<unsigned short>(fault.value);
    io->info = SG_INFO_CHECK;
    // The whole transfer is reported as residue, since the command did not reach the firmware. The
    // common result step below leaves these fields alone.
    io->resid = static_cast<int>(length);
  } else if (fault.kind == SgFault::kCheck) {
    check = true;
    // A nonzero fault value is used as the additional sense code; zero falls back to the default
    // 0x20.
    sense = fault.value != 0 ? IllegalRequest(static_cast<std::uint8_t>(fault.value)) : IllegalRequest();
  } else if (node->firmware) {
    // A data-out phase cut short: the device gets only the first bytes, and what it did not
    // receive stays as erased flash reads.
    std::vector<std::uint8_t> received;
    // The bytes are altered in a copy because they belong to the client's buffer. With length 512
    // and value 100, the first 100 bytes stay and the other 412 become 0xFF; the min keeps the
    // fill inside the buffer when value exceeds length. The copy is declared outside this block so
    // that it lives through Execute.
    if (fault.kind == SgFault::kShort && !data_in && bytes != nullptr) {
      received.assign(bytes, bytes + length);
      std::fill(received.begin() + std::min<std::size_t>(length, static_cast<std::size_t>(fault.value)), received.end(),
                std::uint8_t{0xFF});
      bytes = received.data();
    }
    // A command the firmware refuses is still a successful ioctl: the refusal travels as a check
    // condition with the firmware's sense.
    if (!node->firmware->Execute(cdb.data(), cdb.size(), data_in, bytes, length, &moved)) {
      check = true;
      sense = node->firmware->sense;
    }
  } else if (cdb[0] == 0x12 && (cdb[1] & 1) == 0 && data_in) {
    const auto identity = emu::MakeInquiryData(node->vendor, node->model);
    // Standard INQUIRY data is 36 bytes, cut to the allocation length in byte 4 and to the buffer.
    // An allocation of 96 with a 64-byte buffer moves 36; an allocation of 5 moves 5.
    moved = std::min<std::uint32_t>({36u, cdb[4], length});
    std::memcpy(bytes, identity.data(), moved);
  } else {
    check = true;  // a plain disk knows no vendor commands
    sense = IllegalRequest();
  }
  if (result == 0 && fault.kind != SgFault::kHostStatus && fault.kind != SgFault::kDriverStatus) {
    // A short transfer lowers only the reported count, as the data phase is already done. For a
    // 512-byte read with value 100, moved becomes 100 and the residue 412.
    if (fault.kind == SgFault::kShort) moved = std::min<std::uint32_t>(moved, static_cast<std::uint32_t>(fault.value));
    // Both numbers are unsigned, so moved is capped at length to keep the subtraction from
    // wrapping.
    io->resid = static_cast<int>(length - std::min(moved, length));
    if (check) {
      io->status = kCheckCondition;
      // sg's masked_status is the SCSI status shifted right by one, so 0x02 becomes 0x01.
      io->masked_status = kCheckCondition >> 1;
      io->driver_status = kDriverSense;
      io->info = SG_INFO_CHECK;
      if (sense_data) {
        // No more than the client's sense buffer holds is written: 32 bytes of room receive all
        // 18, 8 bytes of room receive the first 8.
        io->sb_len_wr = static_cast<unsigned char>(std::min<std::size_t>(io->mx_sb_len, sense.size()));
        std::memcpy(sense_data->data, sense.data(), io->sb_len_wr);
      }
    }
  }
  umockdev_ioctl_client_complete(client, result, error);
  if (sense_data) g_object_unref(sense_data);
  if (buffer) g_object_unref(buffer);
  g_object_unref(cdb_data);
  g_object_unref(header_data);
  return TRUE;
}

// Gives at least two digits, so 7 becomes "0x07". These strings go into the call record, so a
// change of format changes what is recorded.
std::string Hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

// usbfs as the kernel offers it for one device: interface claims, kernel driver detach and
// attach, bulk URBs that complete at once (reaped by the next REAPURB), halts and resets.
gboolean HandleUsb(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user) {
  auto *usb = static_cast<UsbNode *>(user);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
  // Takes the mutex itself, so it must not be called with the lock held. The bulk branch, which
  // already holds it, pushes to calls directly.
  auto note = [&](std::string call) {
    std::lock_guard lock(usb->mutex);
    usb->calls.push_back(std::move(call));
  };
  // For requests whose argument points to one unsigned number, such as an interface or an endpoint
  // address.
  auto unsigned_arg = [&]() {
    UMockdevIoctlData *data = Resolve(arg, 0, sizeof(unsigned));
    unsigned value = 0;
    std::memcpy(&value, data->data, sizeof value);
    g_object_unref(data);
    return value;
  };
  // Cases that end in break share the successful completion after the switch. The others complete
  // the client themselves and return, so that a request is completed once.
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData *data = Resolve(arg, 0, sizeof(std::uint32_t));
      const std::uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                 USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      std::memcpy(data->data, &caps, sizeof caps);
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(data);
      return TRUE;
    }
    case USBDEVFS_GETDRIVER: {
      UMockdevIoctlData *data = Resolve(arg, 0, sizeof(usbdevfs_getdriver));
      auto *driver = reinterpret_cast<usbdevfs_getdriver *>(data->data);
      // No separate flag is kept: the recorded calls are replayed and the last detach or attach of
      // this interface decides. "detach 0" then "attach 0" gives bound, and an empty record gives
      // bound too.
      const bool detached = [&] {
        std::lock_guard lock(usb->mutex);
        int state = 0;  // +1 detached, 0 bound
        for (const auto &c : usb->calls) {
          if (c == "detach " + std::to_string(driver->interface)) state = 1;
          if (c == "attach " + std::to_string(driver->interface)) state = 0;
        }
        return state == 1;
      }();
      if (detached) {
        // ENODATA is how usbfs says that no kernel driver is bound to the interface.
        umockdev_ioctl_client_complete(client, -1, ENODATA);
      } else {
        std::snprintf(driver->driver, sizeof driver->driver, "usb-storage");
        umockdev_ioctl_client_complete(client, 0, 0);
      }
      g_object_unref(data);
      return TRUE;
    }
    case USBDEVFS_IOCTL: {
      UMockdevIoctlData *data = Resolve(arg, 0, sizeof(usbdevfs_ioctl));
      const auto *command = reinterpret_cast<const usbdevfs_ioctl *>(data->data);
      // The outer request carries an inner code and an interface number. The words recorded here
      // are the ones USBDEVFS_GETDRIVER searches for, so both places must change together.
      if (command->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT))
        note("detach " + std::to_string(command->ifno));
      else if (command->ioctl_code == static_cast<int>(USBDEVFS_CONNECT))
        note("attach " + std::to_string(command->ifno));
      else
        note("ioctl " + std::to_string(command->ioctl_code));
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(data);
      return TRUE;
    }
    case USBDEVFS_DISCONNECT_CLAIM:
      umockdev_ioctl_client_complete(client, -1, ENOTTY);  // an older kernel: libusb detaches, then claims
      return TRUE;
    // The bulk-only device answers while its interface is claimed.
    case USBDEVFS_CLAIMINTERFACE:
      note("claim " + std::to_string(unsigned_arg()));
      usb->bridge.OpenDevice();
      break;
    case USBDEVFS_RELEASEINTERFACE:
      note("release " + std::to_string(unsigned_arg()));
      usb->bridge.CloseDevice();
      break;
    case USBDEVFS_CLEAR_HALT: note("clear_halt " + Hex(unsigned_arg())); break;
    case USBDEVFS_RESETEP: note("reset_ep " + Hex(unsigned_arg())); break;
    case USBDEVFS_RESET: note("reset"); break;
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION: note("set " + std::to_string(request)); break;
    case USBDEVFS_SUBMITURB: {
      UMockdevIoctlData *urb_data = Resolve(arg, 0, sizeof(usbdevfs_urb));
      auto *urb = reinterpret_cast<usbdevfs_urb *>(urb_data->data);
      // The data buffer hangs off a pointer inside the URB. A zero or negative length resolves
      // nothing and leaves bytes null with length 0.
      UMockdevIoctlData *buffer = urb->buffer_length > 0 ? Resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                                                   static_cast<std::size_t>(urb->buffer_length))
                                                         : nullptr;
      std::uint8_t *bytes = buffer ? buffer->data : nullptr;
      const std::uint32_t length = static_cast<std::uint32_t>(std::max(urb->buffer_length, 0));
      urb->status = 0;
      urb->actual_length = 0;
      // A control URB's buffer starts with the 8-byte setup packet, hence the minimum; byte 0 is
      // the request type and byte 1 the request. A shorter one ends as -EINVAL below.
      if (urb->type == USBDEVFS_URB_TYPE_CONTROL && length >= 8) {
        // Bulk-only mass storage reset: class request 0xFF to the interface. The device drops
        // the command in progress and waits for the next wrapper.
        note("control " + Hex(bytes[0]) + " " + Hex(bytes[1]));
        // 0x21 is a host-to-device class request to an interface. Closing and reopening the bridge
        // stands for the reset; other control requests are only recorded and succeed with no data.
        if (bytes[0] == 0x21 && bytes[1] == 0xFF) {
          usb->bridge.CloseDevice();
          usb->bridge.OpenDevice();
        }
      } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
        bool stall = false;
        {
          // Bulk URBs count from 1 over both endpoints, and only the one numbered stall_at fails.
          // If each phase of a command takes one URB, the first command's wrapper is 1, its data 2
          // and its status 3, so stall_at 2 hits the data phase.
          std::lock_guard lock(usb->mutex);
          ++usb->bulk_calls;
          stall = usb->stall_at != 0 && usb->bulk_calls == usb->stall_at;
          usb->calls.push_back("bulk " + Hex(urb->endpoint) + " " + std::to_string(length));
        }
        std::uint32_t count = 0;
        bool ok = false;
        // A stalled URB never reaches the bridge. It, an unknown endpoint and a transfer the
        // bridge refuses all end the same way: -EPIPE, as for a halted endpoint, with a length of
        // 0.
        if (!stall) {
          ok = urb->endpoint == 0x07   ? usb->bridge.BulkWrite(emu::kBulkOutPipe, length, bytes, &count) != 0
               : urb->endpoint == 0x82 ? usb->bridge.BulkRead(emu::kBulkInPipe, length, bytes, &count) != 0
                                       : false;
        }
        urb->actual_length = static_cast<int>(ok ? count : 0);
        urb->status = ok ? 0 : -EPIPE;
      } else {
        urb->status = -EINVAL;
      }
      usb->flying.push_back(urb_data);  // kept, with its buffer, until reaped
      if (buffer) g_object_unref(buffer);
      // Submitting succeeds even if the transfer failed; the client learns of that from the URB's
      // status when it reaps it.
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      // URBs are finished when submitted, so an empty queue has nothing to wait for. Both reap
      // requests therefore return at once with EAGAIN.
      if (usb->flying.empty()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return TRUE;
      }
      // URBs come back in the order they were submitted. Setting the pointer hands the client the
      // URB it passed in earlier, and the reference the queue held is dropped only after
      // completion.
      UMockdevIoctlData *urb_data = usb->flying.front();
      usb->flying.erase(usb->flying.begin());
      UMockdevIoctlData *pointer = Resolve(arg, 0, sizeof(void *));
      umockdev_ioctl_data_set_ptr(pointer, 0, urb_data);
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(pointer);
      g_object_unref(urb_data);
      return TRUE;
    }
    // No URB is ever still in progress, so there is nothing to cancel, and EINVAL is usbfs's
    // answer for that.
    case USBDEVFS_DISCARDURB: umockdev_ioctl_client_complete(client, -1, EINVAL); return TRUE;
    default:
      note("unknown " + Hex(static_cast<unsigned>(request)));
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return TRUE;
  }
  umockdev_ioctl_client_complete(client, 0, 0);
  return TRUE;
}

// A USB 2.0 mass-storage device, bulk-only, one interface: bulk-out 0x07, bulk-in 0x82.
constexpr const char kDescriptors[] =
    "12010002000000400000000001000102"
    "0301"                // device: ids 0000:0000 (unknown in advance)
    "09022000010100c032"  // configuration
    "0904000002080650"
    "00"               // interface 0: mass storage, SCSI, bulk-only
    "07050702000200"   // endpoint 0x07 bulk out
    "07058202000200";  // endpoint 0x82 bulk in

}  // namespace

Machine::Machine() {
  // Creation either succeeds or throws, so the other methods use testbed_ without checking it.
  testbed_ = umockdev_testbed_new();
  if (testbed_ == nullptr) throw std::runtime_error("umockdev testbed not created");
}

// URBs that were submitted but never reaped still hold a reference, which is dropped here. The
// node records are members and are destroyed after this body, when the handlers' references are
// already gone.
Machine::~Machine() {
  for (UMockdevIoctlBase *handler : handlers_) g_object_unref(handler);
  if (usb_) {
    for (UMockdevIoctlData *urb : usb_->flying) g_object_unref(urb);
  }
  g_object_unref(testbed_);
}

std::string Machine::RootDir() const {
  // The testbed returns an allocated string, which is copied and then freed.
  gchar *dir = umockdev_testbed_get_root_dir(testbed_);
  std::string text = dir;
  g_free(dir);
  return text;
}

// Connects a handler to a device node. The handler keeps node as a bare pointer, so the caller
// must own the record at an address that stays fixed. If attaching fails, the handler is released
// here and the error thrown; otherwise handlers_ owns it.
void Machine::Answer(const std::string &dev, GCallback handle, void *node) {
  UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
  g_signal_connect(handler, "handle-ioctl", handle, node);
  GError *error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_, dev.c_str(), handler, &error)) {
    const std::string message = error ? error->message : "attach_ioctl failed";
    if (error) g_error_free(error);
    g_object_unref(handler);
    throw std::runtime_error(message);
  }
  handlers_.push_back(handler);
}

// Creates the SCSI device and its sg node; number 3 gives 3:0:0:0, /dev/sg3 and minor 3. An empty
// parent makes it a device without one. The returned reference stays valid as more nodes are
// added, because nodes_ holds pointers to records rather than the records.
SgNode &Machine::Add(int number, const std::string &vendor, const std::string &model, const std::string &parent) {
  auto node = std::make_unique<SgNode>();
  node->number = number;
  node->vendor = vendor;
  node->model = model;
  const std::string id = std::to_string(number) + ":0:0:0";
  const std::string sg = "sg" + std::to_string(number);
  const std::string dev = "/dev/" + sg;

  Answer(dev, G_CALLBACK(HandleSg), node.get());
  GError *error = nullptr;

  // SCSI pads vendor to 8 and model to 16 characters; sysfs shows them so.
  std::string padded_vendor = vendor, padded_model = model;
  // resize also cuts a name that is too long, so the sysfs fields always have their fixed width.
  // The node itself keeps the names as given.
  padded_vendor.resize(8, ' ');
  padded_model.resize(16, ' ');
  // The arguments are two lists, attributes and then udev properties, each ended by its own
  // nullptr. The returned sysfs path is allocated and must be freed on each way out.
  gchar *scsi = umockdev_testbed_add_device(
      testbed_, "scsi", id.c_str(), parent.empty() ? nullptr : parent.c_str(), "vendor", (padded_vendor + "\n").c_str(),
      "model", (padded_model + "\n").c_str(), "type", "0\n", nullptr, "DEVTYPE", "scsi_device", nullptr);
  // Added from a description rather than as a device, so that umockdev makes the /dev node too.
  const std::string syspath = std::string(scsi) + "/scsi_generic/" + sg;
  // A "P:" line takes the path without its "/sys" prefix, which substr(4) removes. The "N:" name
  // is relative to /dev, and 21 is the major number of sg devices.
  const std::string description = "P: " + syspath.substr(4) + "\nN: " + sg +
                                  "\nE: SUBSYSTEM=scsi_generic\nE: DEVNAME=" + dev +
                                  "\nE: MAJOR=21\nE: MINOR=" + std::to_string(number) +
                                  "\nA: dev=21:" + std::to_string(number) + "\n";
  if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), &error)) {
    const std::string message = error ? error->message : "add_from_string failed";
    if (error) g_error_free(error);
    g_free(scsi);
    throw std::runtime_error(message);
  }
  node->syspath = syspath;
  g_free(scsi);
  nodes_.push_back(std::move(node));
  return *nodes_.back();
}

// The node gets no firmware, so without a fault it answers a standard INQUIRY from these names and
// refuses other commands with a check condition.
SgNode &Machine::AddDisk(int number, const std::string &vendor, const std::string &model) {
  return Add(number, vendor, model, "");
}

// Adds a node backed by the firmware model, with a USB device above it if asked. The bridge and
// the sg node then use the same firmware object, so a change made by one route is seen by the
// other.
SgNode &Machine::AddDevice(int number, std::shared_ptr<emu::Firmware> firmware, bool usb) {
  std::string parent;
  if (usb) {
    usb_ = std::make_unique<UsbNode>();
    usb_->bridge.firmware = firmware;
    // The address must be a single digit, since two zeros are put before it to make usbfs's
    // three-digit name: 5 gives /dev/bus/usb/001/005.
    const std::string dev = "/dev/bus/usb/001/00" + std::to_string(usb_->address);
    Answer(dev, G_CALLBACK(HandleUsb), usb_.get());
    GError *error = nullptr;
    // In the "A:" lines the escaped newline belongs to the attribute's value, while the real one
    // ends the line. The "H:" line gives a binary attribute as hex digits.
    const std::string description = std::string("P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\n") +
                                    "N: bus/usb/001/00" + std::to_string(usb_->address) +
                                    "\n"
                                    "E: SUBSYSTEM=usb\nE: DRIVER=usb\nE: DEVTYPE=usb_device\n"
                                    "E: BUSNUM=001\nE: DEVNUM=00" +
                                    std::to_string(usb_->address) +
                                    "\n"
                                    "E: DEVNAME=" +
                                    dev +
                                    "\n"
                                    "A: busnum=1\\n\nA: devnum=" +
                                    std::to_string(usb_->address) +
                                    "\\n\n"
                                    "A: bConfigurationValue=1\\n\nA: speed=480\\n\n"
                                    "H: descriptors=" +
                                    kDescriptors + "\n";
    if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), &error)) {
      const std::string message = error ? error->message : "add_from_string failed";
      if (error) g_error_free(error);
      throw std::runtime_error(message);
    }
    // The SCSI device will hang below this interface, so a walk up from the sg node in sysfs
    // reaches the USB device. The driver named here matches what USBDEVFS_GETDRIVER reports before
    // a detach.
    gchar *interface = umockdev_testbed_add_device(
        testbed_, "usb", "1-1:1.0", "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1", "bInterfaceNumber", "00\n",
        "bInterfaceClass", "08\n", nullptr, "DEVTYPE", "usb_interface", "DRIVER", "usb-storage", nullptr);
    parent = interface ? interface : "";
    g_free(interface);
  }
  // The identity sysfs shows is what the firmware answers to INQUIRY.
  const auto &identity = firmware->inquiry_data;
  // Cuts a fixed-width field out of the INQUIRY data and strips the padding: vendor in bytes 8 to
  // 15, model in 16 to 31. Add pads them again for sysfs.
  auto field = [&](std::size_t at, std::size_t width) {
    std::string text(reinterpret_cast<const char *>(identity.data() + at), width);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  };
  SgNode &node = Add(number, field(8, 8), field(16, 16), parent);
  // Add builds every node without firmware; from this assignment on, commands go to the model
  // instead of the plain-disk answers.
  node.firmware = std::move(firmware);
  return node;
}

}  // namespace fake
