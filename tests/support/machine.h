// A fresh emulated machine for a test, a fuzzer run or a benchmark: the host reset, the Windows
// version that makes the library pick a transport when it loads, the device attached where that
// transport finds it; and what a machine must be left with once the library has unloaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "firmware.h"
#include "host.h"

namespace zolt_test {

struct Transport {
  const char *name;
  bool bulk;
};
inline constexpr Transport kTransports[] = {{"PassThrough", false}, {"Bulk", true}};

// The Windows version the host reports: Windows 98, where only the bulk bridge reaches the
// device, or Windows XP, where the library sends SCSI pass-through requests to the disk.
void ReportWindowsFor(emu::Host &host, bool bulk);

// A new machine on that version with a fresh library state, the library not loaded yet.
void FreshHost(emu::Host &host, bool bulk);
void LoadLibrary();    // DllMain's process attach, as the loader makes it
void UnloadLibrary();  // and its detach

// A device identified as the display ("OVRA", "Pelnavio Panel").
std::shared_ptr<emu::Firmware> NewDevice(const emu::Geometry &g);
// The device where the transport finds it: at physical drive `drive` for pass-through, behind
// the bulk bridge (installed) for bulk.
std::shared_ptr<emu::Firmware> AttachDevice(emu::Host &host, bool bulk, const emu::Geometry &g, int drive = 2);

// Every device on the machine: at the physical drives, the volumes and behind the bridge.
std::vector<const emu::Firmware *> Devices(const emu::Host &host);

// What the library did to the devices that must never happen: a unit programmed without an
// erase, a bulk wrapper the device had to reject. Empty when there is none.
std::vector<std::string> DeviceAbuse(const emu::Host &host);

// What the library still holds once unloaded: heap blocks (beyond `held_blocks` the caller
// keeps), frees of blocks never given out, device handles, error texts not released and
// references to hxbridge.dll. Empty when it gave everything back.
std::vector<std::string> Leftovers(const emu::Host &host, long held_blocks = 0);

// The flash as the library's image stands for it: the units it holds, and erased flash for
// those it never read or filled, whose bytes are the heap's and go nowhere. Empty when the
// library has built no image.
std::vector<std::uint8_t> LibraryImage();

// Whether the library's image holds bytes for `unit` (read, or filled with erased flash).
bool LibraryHoldsUnit(std::uint16_t unit);

}  // namespace zolt_test
