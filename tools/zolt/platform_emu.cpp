// zolt on the emulated host: the device is an image file, attached as the first physical drive
// of a Windows XP machine, so the library reaches it on the pass-through transport exactly as it
// would reach the real device; the trace arrives in an emulated viewer window. Without an image
// the tool works on the real device (realdevice.h).
#include <unistd.h>

#include <fstream>
#include <memory>

#include "host.h"
#include "image_file.h"
#include "platform.h"
#include "realdevice.h"
#include "seam.h"

namespace zoltcli::platform {
namespace {

struct Attached {
  std::string path;
  std::shared_ptr<emu::Firmware> firmware;
};

Attached &Current() {
  static Attached attached;
  return attached;
}

}  // namespace

bool UsesImage() { return true; }

bool AttachDevice(const std::string &image, std::string *error) {
  if (image.empty()) return realdevice::Attach(error);
  // --image wins over ZOLT_EMULATED_IMAGE, which the host may have attached at load: that
  // device goes first, so its image is closed before this one (perhaps the same file) opens.
  emu::Host::Get().physical[0] = emu::Drive::Absent();
  auto firmware = emu::OpenImage(image, error);
  if (!firmware) {
    if (error->find(image) == std::string::npos) *error = image + ": " + *error;
    return false;
  }
  emu::Host &host = emu::Host::Get();
  // The tool runs for one command; a log of every platform call would only grow.
  host.log_calls = false;
  // The heap's fill is a check for the library's tests; here it would only fill every image.
  host.heap_fill = false;
  Current().path = image;
  Current().firmware = std::shared_ptr<emu::Firmware>(std::move(firmware));
  host.physical[0] = emu::Drive::Device(Current().firmware);
  seam::Use(seam::Emulated());
  return true;
}

std::string DeviceName() { return Current().path.empty() ? realdevice::Name() : "image " + Current().path; }

bool CanWrite(std::string *error) {
  if (Current().path.empty()) return true;  // the real device, as far as the tool can know
  // Opened the way the firmware writes through, so a read-only file is refused before any
  // change rather than after a commit the file did not keep.
  std::fstream probe(Current().path, std::ios::in | std::ios::out | std::ios::binary);
  if (!probe) {
    *error = "cannot write to image " + Current().path;
    return false;
  }
  return true;
}

bool KeptWrites(std::string *error) {
  const auto &firmware = Current().firmware;
  if (firmware && !firmware->backing_error.empty()) {
    *error = firmware->backing_error;
    return false;
  }
  return true;
}

std::optional<FlashLayout> KnownLayout() {
  const auto &firmware = Current().firmware;
  if (!firmware) return std::nullopt;
  const emu::Geometry &g = firmware->geometry;
  FlashLayout layout;
  layout.unit_bytes = firmware->UnitBytes();
  layout.unit_count = firmware->UnitCount();
  layout.cluster_size = g.ClusterSize;
  layout.cluster_count = g.ClusterCount;
  layout.file_table_size = g.FileTableSize;
  layout.table_cluster = g.TableCluster;
  layout.first_data_cluster = g.FirstDataCluster;
  return layout;
}

bool ReceiveTrace(std::function<void(const std::string &line)> sink) {
  realdevice::ReceiveTrace(sink);
  emu::Window &viewer = emu::Host::Get().AddViewer();
  viewer.on_message = [&viewer, sink = std::move(sink)](const emu::Window::Message &message) {
    sink(message.Text());
    // The window records every message for tests of the library; the tool keeps none.
    viewer.received.clear();
  };
  return true;
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void BinaryStdout() {}

}  // namespace zoltcli::platform
