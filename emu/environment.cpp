// ZOLT_EMULATED_IMAGE: how a program that knows only the library's C exports (a script through
// ctypes, a .NET program, plain C) tries itself on an emulated device. It cannot reach the
// host's C++ interface, so it names an image file in the environment, and the host attaches it
// when the library loads, as the first physical drive of its Windows XP machine: the library
// then finds it on the pass-through transport exactly as zolt's --image does.
//
// The image is kept as zolt keeps it (image_store.h), since both may work on one file: the
// program holds the image's lock from the attach until it lets the device go (the library reads
// the file table at a mount and writes it back at an update, so a change by anyone else in
// between would be lost), a journal left by a killed run is played back or refused first, and
// each update is one transaction. The library's commit erases the table unit first and programs
// it last; the transaction ends there, when the device holds a whole table again. A clock set
// on its own is a transaction of its own. What a failed update left half done is rolled back
// when the device is let go (another attach, or the program's exit).
//
// Built into libzoltemu.so and zolt only: the tests, which make their own machines, never see it.
// The same attach, and the trace, are C functions too (ZoltEmu_*), for the Python package.
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "host.h"
#include "image_file.h"
#include "image_store.h"
#include "linux_host.h"
#include "win/seam.h"

namespace emu {
namespace {

// The store of one attached image, with the transaction of the commands in flight.
struct Attachment {
  ImageStore store;
  std::uint64_t table_begin = 0, table_end = 0;  // the table unit's bytes in the image
  std::size_t began_at = 0;                      // the command that opened the transaction
  ~Attachment() {
    if (!store.Changed()) return;
    std::string error;
    if (!store.Rollback(&error)) {
      std::fprintf(stderr, "zoltapi emulated host: %s: %s; the next run rolls it back\n", store.path().c_str(),
                   error.c_str());
    }
  }
};

// Attaches the image as the first physical drive of the machine, in place of whatever was
// there; false with the reason when it cannot be opened (the drive is then absent).
bool AttachImage(const char *path, std::string *error) {
  Host &host = Host::Get();
  // The device that was attached goes first, so its image is closed (and its lock let go)
  // before this one (perhaps the same file) opens.
  host.physical[0] = Drive::Absent();
  auto attachment = std::make_shared<Attachment>();
  std::string notice;
  // Read only when the user may not write it: the device then refuses every change.
  const ImageStore::Access access = ::access(path, W_OK) == 0 ? ImageStore::Access::kWrite : ImageStore::Access::kRead;
  if (!attachment->store.Open(path, access, &notice, error)) return false;
  if (!notice.empty()) std::fprintf(stderr, "zoltapi emulated host: %s\n", notice.c_str());
  std::unique_ptr<Firmware> firmware = ReadImage(
      path, attachment->store.Size(),
      [attachment](std::uint64_t offset, std::uint8_t *bytes, std::size_t length, std::string *reason) {
        return attachment->store.Read(offset, bytes, length, reason);
      },
      error);
  if (!firmware) return false;
  attachment->store.SetLayout(kImageHeaderBytes, firmware->UnitBytes());
  const Geometry &g = firmware->geometry;
  const std::uint64_t table_unit = std::uint64_t{g.TableCluster} * g.ClusterSize / firmware->UnitBytes();
  attachment->table_begin = kImageHeaderBytes + table_unit * firmware->UnitBytes();
  attachment->table_end = attachment->table_begin + firmware->UnitBytes();
  Firmware *device = firmware.get();
  firmware->write_through = [attachment, device, access](std::uint64_t offset, const std::uint8_t *bytes,
                                                         std::size_t length, std::string *reason) {
    if (access != ImageStore::Access::kWrite) {
      *reason = "image " + attachment->store.path() + " was opened for reading only";
      return false;
    }
    if (!attachment->store.Changed()) attachment->began_at = device->log.size();
    return attachment->store.Write(offset, bytes, length, reason);
  };
  firmware->after_command = [attachment, device](const CommandRecord &record, std::string *reason) {
    Attachment &a = *attachment;
    if (!a.store.Changed() || record.kind != CommandRecord::kVendor) return true;
    const std::uint64_t unit_bytes = device->UnitBytes();
    const std::uint64_t begin = kImageHeaderBytes + std::uint64_t{record.param1 & 0xFFFF} * unit_bytes;
    const bool table_programmed = record.opcode == wire::kOpWrite && begin < a.table_end &&
                                  begin + record.param2 > a.table_begin;
    const bool clock_alone = record.opcode == wire::kOpSetRTC && a.began_at == device->log.size();
    if (!table_programmed && !clock_alone) return true;
    if (!a.store.Commit(reason)) return false;
    if (!a.store.warning.empty()) {
      std::fprintf(stderr, "zoltapi emulated host: warning: %s\n", a.store.warning.c_str());
      a.store.warning.clear();
    }
    return true;
  };
  // A program may run for long; a log of every platform call would only grow.
  host.log_calls = false;
  // The heap's fill is a check for the library's tests; here it would only fill every image.
  host.heap_fill = false;
  host.physical[0] = Drive::Device(std::shared_ptr<Firmware>(std::move(firmware)));
  // The library then runs on this machine, not on the real one.
  seam::Use(seam::Emulated());
  return true;
}

__attribute__((constructor)) void AttachImageFromEnvironment() {
  const char *path = std::getenv("ZOLT_EMULATED_IMAGE");
  if (path == nullptr || *path == '\0') return;
  std::string error;
  if (!AttachImage(path, &error)) {
    // No call of the library can report this, and ZOLT1_Detect only finds no device: say why.
    std::fprintf(stderr, "zoltapi emulated host: ZOLT_EMULATED_IMAGE=%s: %s\n", path, error.c_str());
  }
}

// The trace lines a program collects through ZoltEmu_TraceTake: the newest ones only, so that
// a program that never takes them does not grow without end.
constexpr std::size_t kTraceKept = 4096;
std::deque<std::string> &TraceLines() {
  static std::deque<std::string> lines;
  return lines;
}

void KeepTraceLine(const std::string &line) {
  auto &lines = TraceLines();
  if (lines.size() == kTraceKept) lines.pop_front();
  lines.push_back(line);
}

}  // namespace
}  // namespace emu

// The emulated machine for programs that reach it through C only (the Python package): the
// image to attach, and the viewer window's lines, which on Windows such a program receives in
// a window of its own.
extern "C" {

// Attaches the image at path (null: none, the device is then absent). 1 on success; 0 with the
// reason in error (error_size bytes, always terminated; error may be null).
__attribute__((visibility("default"))) int ZoltEmu_AttachImage(const char *path, char *error, std::size_t error_size) {
  std::string reason;
  if (path == nullptr) {
    emu::Host::Get().physical[0] = emu::Drive::Absent();
    return 1;
  }
  if (emu::AttachImage(path, &reason)) return 1;
  if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", reason.c_str());
  return 0;
}

// Opens the viewer window the library traces to (once; later calls change nothing).
__attribute__((visibility("default"))) void ZoltEmu_TraceStart(void) {
  static bool started = false;
  if (started) return;
  started = true;
  // Both hosts: the library traces to the one it runs on, the real device's or the image's.
  linuxhost::SetViewer(emu::KeepTraceLine);
  emu::Window &viewer = emu::Host::Get().AddViewer();
  viewer.keep_received = false;
  viewer.on_message = [](const emu::Window::Message &message) { emu::KeepTraceLine(message.Text()); };
}

// The lines received since the last take, each ended by '\n', into buffer (size bytes, then a
// terminating zero), and forgets them. Returns the bytes the text needs with its zero: when
// that is more than size (a null buffer, for instance) nothing is copied or forgotten.
__attribute__((visibility("default"))) std::size_t ZoltEmu_TraceTake(char *buffer, std::size_t size) {
  auto &lines = emu::TraceLines();
  std::size_t needed = 1;
  for (const std::string &line : lines) needed += line.size() + 1;
  if (buffer == nullptr || needed > size) return needed;
  char *at = buffer;
  for (const std::string &line : lines) {
    std::memcpy(at, line.data(), line.size());
    at += line.size();
    *at++ = '\n';
  }
  *at = '\0';
  lines.clear();
  return needed;
}

}  // extern "C"
