// zolt-gadget: the display device as a USB gadget, for a Linux kernel to meet through its own
// dummy_hcd, usb-storage and sg drivers. The user-space side of a FunctionFS function: a
// mass-storage bulk-only interface whose commands the project's firmware model answers, on an
// image file it writes through to.
//
//   zolt-gadget --ffs DIR --image FILE --gadget CONFIGFS_DIR --udc NAME [--log FILE]
//               [--vendor-first] [--refuse WHEN] [--short WHEN:BYTES] [--unplug WHEN[:SECONDS]]
//               [--phase-error WHEN] [--slow WHEN:SECONDS]
//
// WHEN is [inquiry|erase|read|write|clock:]N[+], the Nth vendor command since the start (of that
// kind when one is named), or with + every one from the Nth on. --refuse ends it with a failed
// status and sense 5/24/00 without running it; --short moves only BYTES of its data (a write
// programs only those, a read sends only those) and reports the rest as residue; --unplug takes
// the gadget off the bus instead of answering it (the UDC unbound), and back after SECONDS, or
// never; --phase-error answers it with a phase error (its data phase halted), after which a
// host must reset the device; --slow answers it SECONDS late (within the kernel's time limit
// for the command). --vendor-first puts a vendor interface with endpoints of its own
// before the mass-storage one.
//
// The log has a line per command the device received and a line per fault it saw in the host's
// conduct: "VIOLATION" (a unit programmed that was not erased) and "PROTOCOL" (a wrapper that a
// bulk-only device must reject). It is flushed line by line, so it survives the guest's end.
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "firmware.h"
#include "image_file.h"

namespace {

// Endpoint addresses. The UDC's autoconfig gives each endpoint descriptor the first free
// endpoint of its kind, in the UDC's own order, and FunctionFS keeps a chosen address only when
// it is the one autoconfig gave. On dummy_hcd the bulk endpoints come in the order IN 1, OUT 2,
// IN 6, OUT 7, IN 11, OUT 12, OUT 1, IN 2: the mass-storage interface alone gets 0x81 and
// 0x02; after a vendor interface holding IN 1, 6 and 11 and OUT 2 it gets the device's own,
// bulk-in 0x82 and bulk-out 0x07. A UDC of another order fails the bind rather than present
// other addresses.
constexpr std::uint8_t kStorageIn = 0x82, kStorageOut = 0x07;
constexpr std::uint8_t kVendorEndpoints[] = {0x81, 0x86, 0x8B, 0x02};
constexpr std::uint8_t kAloneIn = 0x81, kAloneOut = 0x02;
constexpr std::uint16_t kFullSpeedPacket = 64, kHighSpeedPacket = 512;
constexpr std::uint32_t kMaxData = 1u << 20;  // far above any command the library sends

// SCSI commands the kernel sends on its own that the firmware does not model.
constexpr std::uint8_t kTestUnitReady = 0x00, kRequestSense = 0x03;
constexpr std::uint8_t kStatusGood = 0, kStatusFailed = 1, kStatusPhaseError = 2;

struct Fault {
  int opcode = -1;          // -1: any vendor command
  unsigned nth = 0;         // 0: no fault
  std::uint32_t bytes = 0;  // --short
  int seconds = -1;         // --unplug: -1 never back
  bool every = false;       // N+: the Nth and every one after it
  unsigned seen = 0;
  bool Hits(std::uint8_t op) {
    if (nth == 0 || (opcode >= 0 && opcode != op)) return false;
    ++seen;
    return every ? seen >= nth : seen == nth;
  }
};

struct Options {
  std::string ffs, image, gadget, udc, log;
  bool vendor_first = false;
  Fault refuse, short_data, unplug, phase, slow;
};

std::FILE *g_log = stderr;
std::mutex g_log_lock;

void Log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char *format, ...) {
  std::lock_guard<std::mutex> hold(g_log_lock);
  va_list args;
  va_start(args, format);
  std::vfprintf(g_log, format, args);
  va_end(args);
  std::fputc('\n', g_log);
  std::fflush(g_log);
}

[[noreturn]] void Die(const std::string &what) {
  Log("FATAL %s: %s", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// --- descriptors ---------------------------------------------------------------------------

void Put16(std::vector<std::uint8_t> &out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t> &out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v));
  Put16(out, static_cast<std::uint16_t>(v >> 16));
}

void Interface(std::vector<std::uint8_t> &out, std::uint8_t number, std::uint8_t cls, std::uint8_t subclass,
               std::uint8_t protocol, std::uint8_t endpoints) {
  out.insert(out.end(), {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, number, 0, endpoints, cls, subclass, protocol, 1});
}
void Endpoint(std::vector<std::uint8_t> &out, std::uint8_t address, std::uint16_t packet) {
  out.insert(out.end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_BULK});
  Put16(out, packet);
  out.push_back(0);
}

// One speed's descriptors: the interfaces in the order the device presents them.
std::vector<std::uint8_t> SpeedDescriptors(bool vendor_first, std::uint16_t packet, std::uint32_t *count) {
  std::vector<std::uint8_t> out;
  std::uint8_t number = 0;
  *count = 3;
  if (vendor_first) {
    Interface(out, number++, USB_CLASS_VENDOR_SPEC, 0, 0, sizeof kVendorEndpoints);
    for (const std::uint8_t address : kVendorEndpoints) Endpoint(out, address, packet);
    *count += 1 + sizeof kVendorEndpoints;
  }
  Interface(out, number, USB_CLASS_MASS_STORAGE, 0x06 /* SCSI transparent */, 0x50 /* bulk-only */, 2);
  Endpoint(out, vendor_first ? kStorageIn : kAloneIn, packet);
  Endpoint(out, vendor_first ? kStorageOut : kAloneOut, packet);
  return out;
}

std::vector<std::uint8_t> Descriptors(bool vendor_first) {
  std::uint32_t fs_count = 0, hs_count = 0;
  const auto fs = SpeedDescriptors(vendor_first, kFullSpeedPacket, &fs_count);
  const auto hs = SpeedDescriptors(vendor_first, kHighSpeedPacket, &hs_count);
  std::vector<std::uint8_t> out;
  Put32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  Put32(out, 0);  // length, below
  // Endpoint files named by address; the bind fails unless autoconfig gave the addresses asked.
  Put32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_VIRTUAL_ADDR);
  Put32(out, fs_count);
  Put32(out, hs_count);
  out.insert(out.end(), fs.begin(), fs.end());
  out.insert(out.end(), hs.begin(), hs.end());
  const auto length = static_cast<std::uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  return out;
}

std::vector<std::uint8_t> Strings() {
  const char text[] = "Pelnavio Display";
  std::vector<std::uint8_t> out;
  Put32(out, FUNCTIONFS_STRINGS_MAGIC);
  Put32(out, 0);
  Put32(out, 1);  // strings
  Put32(out, 1);  // languages
  Put16(out, 0x0409);
  out.insert(out.end(), text, text + sizeof text);
  const auto length = static_cast<std::uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  return out;
}

// --- the bus -------------------------------------------------------------------------------

bool WriteText(const std::string &path, const std::string &text) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Plugging in is binding the gadget to the UDC; unplugging, unbinding it (the host sees a
// disconnect, exactly as when the cable is pulled).
void Plug(const Options &options, bool in) {
  const std::string udc = options.gadget + "/UDC";
  if (!WriteText(udc, in ? options.udc + "\n" : "\n")) Die(std::string(in ? "bind " : "unbind ") + udc);
  Log("%s", in ? "PLUGGED" : "UNPLUGGED");
}

std::atomic<bool> g_reset{false};

// ep0: the bulk-only class requests, and the function's life on the bus.
void ControlLoop(int ep0) {
  for (;;) {
    usb_functionfs_event events[4];
    const ssize_t n = ::read(ep0, events, sizeof events);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Die("ep0 read");
    }
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof events[0]); ++i) {
      const usb_functionfs_event &event = events[i];
      if (event.type != FUNCTIONFS_SETUP) continue;
      const usb_ctrlrequest &setup = event.u.setup;
      const bool in = (setup.bRequestType & USB_DIR_IN) != 0;
      const bool class_interface = (setup.bRequestType & (USB_TYPE_MASK | USB_RECIP_MASK)) ==
                                   (USB_TYPE_CLASS | USB_RECIP_INTERFACE);
      if (class_interface && setup.bRequest == 0xFE && in && setup.wLength >= 1) {
        const std::uint8_t max_lun = 0;  // one logical unit
        if (::write(ep0, &max_lun, 1) != 1) Log("PROTOCOL Get Max LUN reply failed: %s", std::strerror(errno));
      } else if (class_interface && setup.bRequest == 0xFF && !in && setup.wLength == 0) {
        g_reset = true;
        if (::read(ep0, nullptr, 0) < 0) Log("PROTOCOL reset acknowledgement failed: %s", std::strerror(errno));
        Log("RESET");
      } else {
        // Anything else is stalled: the transfer against the request's direction.
        std::uint8_t byte = 0;
        if (in) {
          (void)!::read(ep0, &byte, 0);
        } else {
          (void)!::write(ep0, &byte, 0);
        }
        Log("SETUP stalled type 0x%02X request 0x%02X", setup.bRequestType, setup.bRequest);
      }
    }
  }
}

// --- the bulk-only device --------------------------------------------------------------------

class Device {
 public:
  Device(Options options, std::unique_ptr<emu::Firmware> firmware, int in, int out)
      : options_(std::move(options)), firmware_(std::move(firmware)), in_(in), out_(out) {
    sense_.fill(0);
  }

  [[noreturn]] void Run() {
    std::vector<std::uint8_t> cbw(kHighSpeedPacket);
    for (;;) {
      // An endpoint file waits for the function to be enabled again after a disconnect; a
      // transfer cut by one fails and the device starts over at a wrapper.
      const ssize_t n = ::read(out_, cbw.data(), cbw.size());
      if (n < 0) continue;
      g_reset = false;
      if (n != static_cast<ssize_t>(wire::kCbwBytes) ||
          std::memcmp(cbw.data(), wire::kCbwSignature, sizeof wire::kCbwSignature) != 0) {
        Log("PROTOCOL invalid CBW of %zd bytes", n);
        Stall(in_);
        continue;
      }
      Command(cbw.data());
    }
  }

 private:
  // FunctionFS halts an endpoint when it is asked to move data against its direction.
  static void Stall(int fd) {
    std::uint8_t byte = 0;
    if (fd >= 0) (void)!::read(fd, &byte, 1);
  }

  bool Send(const std::uint8_t *bytes, std::uint32_t length) {
    for (std::uint32_t done = 0; done < length;) {
      const ssize_t n = ::write(in_, bytes + done, length - done);
      if (n <= 0) return false;
      done += static_cast<std::uint32_t>(n);
    }
    return true;
  }

  bool Receive(std::uint8_t *bytes, std::uint32_t length) {
    for (std::uint32_t done = 0; done < length;) {
      const ssize_t n = ::read(out_, bytes + done, length - done);
      if (n <= 0) return false;
      done += static_cast<std::uint32_t>(n);
    }
    return true;
  }

  void Status(const std::uint8_t *cbw, std::uint32_t residue, std::uint8_t status) {
    std::uint8_t csw[wire::kCswBytes]{};
    std::memcpy(csw, wire::kCswSignature, sizeof wire::kCswSignature);
    std::memcpy(csw + wire::kCswTag, cbw + wire::kCbwTag, 4);
    wire::StoreLE32(csw + wire::kCswDataResidue, residue);
    csw[wire::kCswStatus] = status;
    if (!Send(csw, sizeof csw)) Log("CSW not delivered: %s", std::strerror(errno));
  }

  void SetSense(std::uint8_t key, std::uint8_t asc) { wire::StoreFixedSense(sense_.data(), key, asc); }

  // A data-in phase of `have` bytes where the host asked for `host`: what the device has, then
  // a short packet or, when that falls on a packet boundary, a halt, so the host stops waiting.
  bool SendDataIn(const std::uint8_t *bytes, std::uint32_t have, std::uint32_t host) {
    const std::uint32_t sent = std::min(have, host);
    if (sent > 0 && !Send(bytes, sent)) return false;
    if (sent < host && sent % kHighSpeedPacket == 0) Stall(in_);
    return true;
  }

  void Command(const std::uint8_t *cbw) {
    const std::uint32_t host = wire::LoadLE32(cbw + wire::kCbwDataTransferLength);
    const bool host_in = (cbw[wire::kCbwFlags] & wire::kCbwFlagDataIn) != 0;
    const std::uint8_t cb_length = cbw[wire::kCbwCbLength];
    const std::uint8_t *cb = cbw + wire::kCbwCb;
    if (cbw[wire::kCbwLun] != 0 || cb_length < 1 || cb_length > 16 || host > kMaxData) {
      Log("PROTOCOL CBW LUN %u, CB length %u, data %u", cbw[wire::kCbwLun], cb_length, host);
      Stall(in_);
      Status(cbw, host, kStatusPhaseError);
      return;
    }
    ++commands_;

    // Commands of the kernel's own that a SCSI target answers whatever it is.
    if (cb[0] == kTestUnitReady || cb[0] == kRequestSense) {
      std::uint32_t have = 0;
      std::uint8_t data[wire::kSenseDataBytes];
      if (cb[0] == kRequestSense) {
        std::memcpy(data, sense_.data(), sizeof data);
        if (data[0] == 0) wire::StoreFixedSense(data, 0, 0);  // no sense
        have = std::min<std::uint32_t>(cb_length >= 5 ? cb[4] : 0, sizeof data);
        sense_.fill(0);
      }
      Log("%u SCSI 0x%02X", commands_, cb[0]);
      if (host_in || have == 0) {
        if (host > 0 && !host_in) Discard(host);
        if (host_in && !SendDataIn(data, have, host)) return;
        Status(cbw, host - std::min(have, host), kStatusGood);
      } else {
        Discard(host);
        Status(cbw, host, kStatusPhaseError);
      }
      return;
    }

    bool device_in = false;
    std::uint32_t device_length = 0;
    const bool known = firmware_->DataPhaseOf(cb, cb_length, &device_in, &device_length);
    const bool vendor = known && cb[0] != wire::kScsiInquiry;
    const std::uint8_t opcode = cb[wire::kCbOpcode];
    const std::uint32_t unit = vendor ? wire::LoadBE32(cb + wire::kCbFirst) : 0;

    if (!known) {
      // Refused by the firmware: sense from it, the data phase stalled.
      std::uint32_t moved = 0;
      firmware_->Execute(cb, cb_length, host_in, nullptr, 0, &moved);
      sense_ = firmware_->sense;
      Log("%u SCSI 0x%02X refused", commands_, cb[0]);
      if (host > 0 && host_in) Stall(in_);
      if (host > 0 && !host_in) Discard(host);
      Status(cbw, host, kStatusFailed);
      return;
    }
    // The thirteen cases of the bulk-only standard reduce to: the host's direction and length
    // agree with the command's, or it is a phase error.
    if ((device_length > 0 && (host != device_length || host_in != device_in)) ||
        (device_length == 0 && host > 0 && !host_in)) {
      Log("PROTOCOL %s data %u %s for a command of %u %s", vendor ? "vendor" : "SCSI", host, host_in ? "in" : "out",
          device_length, device_in ? "in" : "out");
      if (host_in) {
        Stall(in_);
      } else {
        Discard(host);
      }
      Status(cbw, host, kStatusPhaseError);
      return;
    }

    if (vendor && options_.unplug.Hits(opcode)) {
      Log("%u vendor %u unit %u: unplugged here", commands_, opcode, unit);
      Plug(options_, false);
      if (options_.unplug.seconds < 0) {
        for (;;) ::pause();
      }
      ::sleep(static_cast<unsigned>(options_.unplug.seconds));
      Plug(options_, true);
      return;
    }
    if (vendor && options_.slow.Hits(opcode)) {
      Log("%u vendor %u unit %u: answered %d s late", commands_, opcode, unit, options_.slow.seconds);
      ::sleep(static_cast<unsigned>(options_.slow.seconds));
    }
    if (vendor && options_.phase.Hits(opcode)) {
      Log("%u vendor %u unit %u: phase error on purpose", commands_, opcode, unit);
      if (host_in && host > 0) {
        Stall(in_);
      } else if (host > 0) {
        Discard(host);
      }
      Status(cbw, host, kStatusPhaseError);
      return;
    }
    const bool refuse = vendor && options_.refuse.Hits(opcode);
    const bool cut = vendor && options_.short_data.Hits(opcode);

    std::vector<std::uint8_t> data(device_length, 0);
    if (!device_in && device_length > 0 && !Receive(data.data(), device_length)) return;
    if (refuse) {
      SetSense(wire::kSenseKeyIllegalRequest, 0x24);
      Log("%u vendor %u unit %u count %u: refused on purpose", commands_, opcode, unit, device_length);
      if (device_in && device_length > 0) Stall(in_);
      Status(cbw, host, kStatusFailed);
      return;
    }
    std::uint32_t keep = device_length;
    if (cut) {
      keep = std::min(options_.short_data.bytes, device_length);
      // Programming 0xFF leaves flash as it is: the tail is simply never written.
      if (!device_in) std::fill(data.begin() + keep, data.end(), std::uint8_t{0xFF});
    }
    const std::size_t violations = firmware_->violations.size();
    std::uint32_t moved = 0;
    const bool ok = firmware_->Execute(cb, cb_length, device_in, data.data(), device_length, &moved);
    sense_ = ok ? decltype(sense_){} : firmware_->sense;
    for (std::size_t v = violations; v < firmware_->violations.size(); ++v) {
      Log("VIOLATION unit %u programmed without an erase (command %u)", firmware_->violations[v].unit, commands_);
    }
    if (vendor) {
      Log("%u vendor %u unit %u count %u%s%s", commands_, opcode, unit, device_length, ok ? "" : " refused",
          cut ? " cut short" : "");
    } else {
      Log("%u SCSI 0x%02X", commands_, cb[0]);
    }
    if (!ok) {
      if (device_in && device_length > 0) Stall(in_);
      Status(cbw, host, kStatusFailed);
      return;
    }
    if (device_in) {
      const std::uint32_t have = cut ? std::min(keep, moved) : moved;
      if (!SendDataIn(data.data(), have, host)) return;
      Status(cbw, host - std::min(have, host), kStatusGood);
    } else {
      Status(cbw, device_length - keep, kStatusGood);
    }
  }

  void Discard(std::uint32_t length) {
    std::vector<std::uint8_t> sink(length);
    Receive(sink.data(), length);
  }

  Options options_;
  std::unique_ptr<emu::Firmware> firmware_;
  int in_, out_;
  unsigned commands_ = 0;
  std::array<std::uint8_t, wire::kSenseDataBytes> sense_{};
};

bool ParseSpec(const std::string &text, Fault *fault, bool with_bytes, bool with_seconds) {
  static const char *const kNames[] = {"inquiry", "erase", "read", "write", "clock"};
  std::string rest = text;
  for (int op = 0; op < 5; ++op) {
    const std::string prefix = std::string(kNames[op]) + ":";
    if (rest.rfind(prefix, 0) == 0) {
      fault->opcode = op;
      rest = rest.substr(prefix.size());
    }
  }
  char *end = nullptr;
  const unsigned long nth = std::strtoul(rest.c_str(), &end, 10);
  if (end == rest.c_str() || nth == 0 || nth > 1000000) return false;
  fault->nth = static_cast<unsigned>(nth);
  if (*end == '+' && !with_bytes) {
    fault->every = true;
    ++end;
  }
  if (*end == '\0') return !with_bytes;
  if (*end != ':' || !(with_bytes || with_seconds)) return false;
  const char *value = end + 1;
  const unsigned long number = std::strtoul(value, &end, 10);
  if (end == value || *end != '\0' || number > kMaxData) return false;
  if (with_bytes) fault->bytes = static_cast<std::uint32_t>(number);
  if (with_seconds) fault->seconds = static_cast<int>(number);
  return true;
}

[[noreturn]] void Usage(const char *why) {
  std::fprintf(stderr,
               "zolt-gadget: %s\nusage: zolt-gadget --ffs DIR --image FILE --gadget CONFIGFS_DIR --udc NAME "
               "[--log FILE] [--vendor-first] [--refuse WHEN] [--short WHEN:BYTES] [--unplug WHEN[:SECONDS]] "
               "[--phase-error WHEN] [--slow WHEN:SECONDS]\n",
               why);
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value of " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--ffs")
      options.ffs = value();
    else if (arg == "--image")
      options.image = value();
    else if (arg == "--gadget")
      options.gadget = value();
    else if (arg == "--udc")
      options.udc = value();
    else if (arg == "--log")
      options.log = value();
    else if (arg == "--vendor-first")
      options.vendor_first = true;
    else if (arg == "--refuse") {
      if (!ParseSpec(value(), &options.refuse, false, false)) Usage("bad --refuse");
    } else if (arg == "--short") {
      if (!ParseSpec(value(), &options.short_data, true, false)) Usage("bad --short");
    } else if (arg == "--unplug") {
      if (!ParseSpec(value(), &options.unplug, false, true)) Usage("bad --unplug");
    } else if (arg == "--slow") {
      if (!ParseSpec(value(), &options.slow, false, true) || options.slow.seconds < 0) Usage("bad --slow");
    } else if (arg == "--phase-error") {
      if (!ParseSpec(value(), &options.phase, false, false)) Usage("bad --phase-error");
    } else
      Usage(("unknown argument " + arg).c_str());
  }
  if (options.ffs.empty() || options.image.empty() || options.gadget.empty() || options.udc.empty()) {
    Usage("--ffs, --image, --gadget and --udc are needed");
  }
  if (!options.log.empty()) {
    g_log = std::fopen(options.log.c_str(), "a");
    if (g_log == nullptr) {
      g_log = stderr;
      Die("open " + options.log);
    }
  }
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  std::unique_ptr<emu::Firmware> firmware = emu::OpenImage(options.image, &error);
  if (!firmware) {
    Log("FATAL %s", error.c_str());
    return 1;
  }

  const int ep0 = ::open((options.ffs + "/ep0").c_str(), O_RDWR);
  if (ep0 < 0) Die("open ep0");
  const auto descriptors = Descriptors(options.vendor_first);
  if (::write(ep0, descriptors.data(), descriptors.size()) != static_cast<ssize_t>(descriptors.size())) {
    Die("write descriptors");
  }
  const auto strings = Strings();
  if (::write(ep0, strings.data(), strings.size()) != static_cast<ssize_t>(strings.size())) Die("write strings");
  // With virtual addresses the endpoint files carry the addresses the host sees.
  char in_name[16], out_name[16];
  std::snprintf(in_name, sizeof in_name, "/ep%02x", options.vendor_first ? kStorageIn : kAloneIn);
  std::snprintf(out_name, sizeof out_name, "/ep%02x", options.vendor_first ? kStorageOut : kAloneOut);
  const int in = ::open((options.ffs + in_name).c_str(), O_RDWR);
  const int out = ::open((options.ffs + out_name).c_str(), O_RDWR);
  if (in < 0 || out < 0) Die("open the mass-storage endpoints");

  std::thread control(ControlLoop, ep0);
  control.detach();
  Plug(options, true);
  Device device(options, std::move(firmware), in, out);
  device.Run();
}
