// zolt on the emulated host: the device is an image file, attached as the first physical drive
// of a Windows XP machine, so the library reaches it on the pass-through transport exactly as it
// would reach the real device; the trace arrives in an emulated viewer window. The image is
// kept as a database keeps its file (image_store.h): every run is atomic. Without an image the
// tool works on the real device (realdevice.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "device.h"
#include "host.h"
#include "image_file.h"
#include "image_store.h"
#include "platform.h"
#include "realdevice.h"
#include "system.h"
#include "win/seam.h"

namespace zoltcli::platform {
namespace {

using emu::ImageStore;

struct Attached {
  std::string path;
  std::shared_ptr<emu::Firmware> firmware;
  std::shared_ptr<ImageStore> store;  // shared with the firmware, which reads units through it
  Access access = Access::kRead;
};

Attached &Current() {
  static Attached attached;
  return attached;
}

// ZOLT_EMU_COMMAND_LOG=FILE: every command the device received in this run, one line each
// ("kind opcode param1 data-bytes"), written when the process exits. The benchmarks price a run
// on a real wire from it; nothing else reads it.
void WriteCommandLog() {
  const char *path = std::getenv("ZOLT_EMU_COMMAND_LOG");
  const auto &firmware = Current().firmware;
  if (path == nullptr || *path == '\0' || !firmware) return;
  std::FILE *out = std::fopen(path, "w");
  if (out == nullptr) return;
  for (const emu::CommandRecord &c : firmware->log)
    std::fprintf(out, "%u %u %u %u\n", unsigned{c.kind}, unsigned{c.opcode}, unsigned{c.param1},
                 unsigned{c.data_length});
  std::fclose(out);
}

}  // namespace

bool UsesImage() { return true; }

namespace {
std::string g_route;
CLI::Option *g_route_option = nullptr;
}  // namespace

void DefineHostOptions(CLI::App &app) {
  g_route_option = app.add_option("--transport", g_route,
                                  "the route to the real device: scsi (SCSI generic, the default) or usb (libusb)")
                       ->check(CLI::IsMember({"scsi", "usb"}));
}

void ApplyHostOptions(const std::string &image, char **argv) {
  const bool asked = g_route_option != nullptr && g_route_option->count() != 0;
  if (!image.empty() && (asked || realdevice::UsbRouteAsked()))
    throw Failure("--transport and $ZOLTAPI_TRANSPORT choose the route to the real device; an image has none");
  if (asked) realdevice::UseRoute(g_route, argv);
}

bool AttachDevice(const std::string &image, Access access, std::string *error) {
  if (image.empty()) return realdevice::Attach(access == Access::kWrite, error);
  // --image wins over ZOLT_EMULATED_IMAGE, which the host may have attached at load: that
  // device goes first, so its image is closed before this one (perhaps the same file) opens.
  emu::Host::Get().physical[0] = emu::Drive::Absent();
  auto store = std::make_shared<ImageStore>();
  std::string notice;
  if (!store->Open(image, access == Access::kWrite ? ImageStore::Access::kWrite : ImageStore::Access::kRead, &notice,
                   error)) {
    struct stat st {};
    if (stat(image.c_str(), &st) != 0 && errno == ENOENT) *error += " (zolt create " + image + " makes a new one)";
    return false;
  }
  if (!notice.empty()) std::fprintf(stderr, "zolt: %s\n", notice.c_str());
  // The device reads from the image only what its commands reach (and holds only the units it
  // changes): a run costs what it touches, whatever the size of the flash.
  auto firmware = emu::ReadImage(
      image, store->Size(),
      [store](std::uint64_t offset, std::uint8_t *bytes, std::size_t length, std::string *reason) {
        return store->Read(offset, bytes, length, reason);
      },
      error);
  if (!firmware) {
    if (error->find(image) == std::string::npos) *error = image + ": " + *error;
    return false;
  }
  store->SetLayout(emu::kImageHeaderBytes, firmware->UnitBytes());
  ImageStore *writer = store.get();
  firmware->write_through = [writer](std::uint64_t offset, const std::uint8_t *bytes, std::size_t length,
                                     std::string *reason) { return writer->Write(offset, bytes, length, reason); };
  emu::Host &host = emu::Host::Get();
  // The tool runs for one command; a log of every platform call would only grow.
  host.log_calls = false;
  // The heap's fill is a check for the library's tests; here it would only fill every image.
  host.heap_fill = false;
  Current().path = image;
  Current().access = access;
  Current().store = std::move(store);
  Current().firmware = std::shared_ptr<emu::Firmware>(std::move(firmware));
  host.physical[0] = emu::Drive::Device(Current().firmware);
  seam::Use(seam::Emulated());
  static const bool logged_at_exit = std::getenv("ZOLT_EMU_COMMAND_LOG") != nullptr &&
                                     std::atexit(WriteCommandLog) == 0;
  (void)logged_at_exit;
  return true;
}

std::string NoDeviceMessage() {
  if (!Current().path.empty()) return "no device found";
  // The route that was tried: on the USB route the node that matters is the USB device's.
  if (realdevice::UsbRouteAsked())
    return "no device found over USB (--transport usb; zolt --transport usb devices shows the display's SCSI generic "
           "and USB nodes and whether you may use them)";
  return "no device found over SCSI generic (zolt devices lists the SCSI generic nodes and whether you may use them)";
}

std::string DeviceName() { return Current().path.empty() ? realdevice::Name() : "image " + Current().path; }

bool GuardsCommits() { return Current().path.empty(); }

std::string DeviceIdentity() { return Current().path.empty() ? realdevice::Identity() : ""; }

bool CanWrite(std::string *error) {
  if (Current().path.empty()) return true;  // the real device, as far as the tool can know
  if (Current().access != Access::kWrite) {
    *error = "image " + Current().path + " was opened for reading only";
    return false;
  }
  return true;
}

bool KeepWrites(std::string *error) {
  Attached &attached = Current();
  if (!attached.store) return true;
  if (attached.firmware && !attached.firmware->backing_error.empty()) {
    *error = attached.firmware->backing_error;
    return false;
  }
  if (!attached.store->Commit(error)) return false;
  if (!attached.store->warning.empty()) std::fprintf(stderr, "zolt: warning: %s\n", attached.store->warning.c_str());
  return true;
}

std::string AbandonWrites(bool *restored) {
  Attached &attached = Current();
  *restored = true;
  if (!attached.store) return "";
  std::string reason = attached.firmware ? attached.firmware->backing_error : "";
  std::string error;
  if (!attached.store->Rollback(&error)) {
    *restored = false;
    reason += (reason.empty() ? "" : "; ") + error + "; the next run rolls it back";
  }
  return reason;
}

bool IsDeviceFile(const std::string &path) {
  struct stat image {
  }, other{};
  return !Current().path.empty() && stat(Current().path.c_str(), &image) == 0 && stat(path.c_str(), &other) == 0 &&
         image.st_dev == other.st_dev && image.st_ino == other.st_ino;
}

bool HoldImage(const std::string &path, std::string *error) {
  struct stat st {};
  // Nothing there to wait for, but perhaps the journal of an image moved away.
  if (stat(path.c_str(), &st) != 0) return ImageStore::NoJournalFor(path, error);
  auto store = std::make_unique<ImageStore>();
  std::string notice;
  if (!store->Open(path, ImageStore::Access::kWrite, &notice, error)) return false;
  if (!notice.empty()) std::fprintf(stderr, "zolt: %s\n", notice.c_str());
  Current().store = std::move(store);
  return true;
}

// An image cannot be unplugged; the real device can, and is waited for as on Windows.
unsigned ReconnectSeconds() { return Current().path.empty() ? DeviceWaitSeconds() : 0; }

void PauseOneSecond() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

namespace {
// The emulated viewer ReceiveTrace opened last, by its handle (a fresh machine drops it).
std::uintptr_t &ViewerHandle() {
  static std::uintptr_t handle = 0;
  return handle;
}
}  // namespace

bool ReceiveTrace(std::function<void(const std::string &line)> sink) {
  realdevice::ReceiveTrace(sink);
  emu::Window &viewer = emu::Host::Get().AddViewer();
  ViewerHandle() = viewer.handle;
  // The window records every message for tests of the library; the tool keeps none.
  viewer.keep_received = false;
  // The host copies the handler for every message: a handler of one pointer is copied in place,
  // where one that holds the sink would be allocated anew for each trace line.
  // Each viewer's sink lives as long as the process, as the viewers do.
  static std::vector<std::unique_ptr<std::function<void(const std::string &)>>> sinks;
  sinks.push_back(std::make_unique<std::function<void(const std::string &)>>(std::move(sink)));
  viewer.on_message = [target = sinks.back().get()](const emu::Window::Message &message) { (*target)(message.Text()); };
  return true;
}

void ReadTrace(bool reading) {
  realdevice::PauseTrace(!reading);
  for (const auto &window : emu::Host::Get().windows)
    if (window->handle == ViewerHandle()) window->closed = !reading;
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void BinaryStdout() {}

}  // namespace zoltcli::platform
