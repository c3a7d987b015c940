// ZOLT_EMULATED_IMAGE: how a program that knows only the library's C exports (a script through
// ctypes, a .NET program, plain C) tries itself on an emulated device. It cannot reach the
// host's C++ interface, so it names an image file in the environment, and the host attaches it
// when the library loads, as the first physical drive of its Windows XP machine: the library
// then finds it on the pass-through transport exactly as zolt's --image does.
//
// The image is kept as zolt keeps it (image_store.h), since both may work on one file: the
// program holds the image's lock from the attach to its exit (the library reads the file table
// at a mount and writes it back at an update, so a change by anyone else in between would be
// lost), a journal left by a killed run is played back or refused first, and each update is one
// transaction. The library's commit erases the table unit first and programs it last; the
// transaction ends there, when the device holds a whole table again. A clock set on its own is
// a transaction of its own. What a failed update left half done is rolled back when the program
// lets go of the device.
//
// Built into libzoltemu.so and zolt only: the tests, which make their own machines, never see it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "host.h"
#include "image_file.h"
#include "image_store.h"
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

void Complain(const char *path, const std::string &error) {
  // No call of the library can report this, and ZOLT1_Detect only finds no device: say why.
  std::fprintf(stderr, "zoltapi emulated host: ZOLT_EMULATED_IMAGE=%s: %s\n", path, error.c_str());
}

__attribute__((constructor)) void AttachImageFromEnvironment() {
  const char *path = std::getenv("ZOLT_EMULATED_IMAGE");
  if (path == nullptr || *path == '\0') return;
  auto attachment = std::make_shared<Attachment>();
  std::string error, notice;
  // Read only when the user may not write it: the device then refuses every change.
  const ImageStore::Access access = ::access(path, W_OK) == 0 ? ImageStore::Access::kWrite : ImageStore::Access::kRead;
  if (!attachment->store.Open(path, access, &notice, &error)) {
    Complain(path, error);
    return;
  }
  if (!notice.empty()) std::fprintf(stderr, "zoltapi emulated host: %s\n", notice.c_str());
  ImageStore *store = &attachment->store;
  std::unique_ptr<Firmware> firmware = ReadImage(path, store->Size(), [attachment](std::uint64_t offset,
                                                 std::uint8_t *bytes, std::size_t length, std::string *reason) {
    return attachment->store.Read(offset, bytes, length, reason);
  }, &error);
  if (!firmware) {
    Complain(path, error);
    return;
  }
  store->SetLayout(kImageHeaderBytes, firmware->UnitBytes());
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
    const bool table_programmed =
        record.opcode == wire::kOpWrite && begin < a.table_end && begin + record.param2 > a.table_begin;
    const bool clock_alone = record.opcode == wire::kOpSetRTC && a.began_at == device->log.size();
    if (!table_programmed && !clock_alone) return true;
    if (!a.store.Commit(reason)) return false;
    if (!a.store.warning.empty()) {
      std::fprintf(stderr, "zoltapi emulated host: warning: %s\n", a.store.warning.c_str());
      a.store.warning.clear();
    }
    return true;
  };
  Host &host = Host::Get();
  // A program may run for long; a log of every platform call would only grow.
  host.log_calls = false;
  // The heap's fill is a check for the library's tests; here it would only fill every image.
  host.heap_fill = false;
  host.physical[0] = Drive::Device(std::shared_ptr<Firmware>(std::move(firmware)));
  // The library then runs on this machine, not on the real one.
  seam::Use(seam::Emulated());
}

}  // namespace
}  // namespace emu
