/*
 * Builds the emulated machine the tests run on and reads back what the library did to it.
 * FreshHost clears the host and the global zolt::g_state, AttachDevice plugs in shared firmware,
 * and LoadLibrary and UnloadLibrary call DllMain directly. DeviceAbuse and Leftovers turn the
 * host's records into messages, while LibraryImage and LibraryHoldsUnit read g_state, so they
 * describe the library's memory and not the device's flash.
 */
#include "machine.h"

#include <algorithm>

#include "api/entry.h"
#include "frame/state.h"
#include "zoltapi.h"

namespace zolt_test {

void ReportWindowsFor(emu::Host &host, bool bulk) {
  if (bulk) {
    host.platform_id = 1;  // VER_PLATFORM_WIN32_WINDOWS
    host.major = 4;
    host.minor = 10;
  } else {
    host.platform_id = 2;  // VER_PLATFORM_WIN32_NT
    host.major = 5;
    host.minor = 1;
  }
}

void FreshHost(emu::Host &host, bool bulk) {
  host.Reset();
  ReportWindowsFor(host, bulk);
  zolt::g_state = zolt::LibraryState{};
}

void LoadLibrary() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
void UnloadLibrary() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }

std::shared_ptr<emu::Firmware> NewDevice(const emu::Geometry &g) {
  auto fw = std::make_shared<emu::Firmware>(g);
  fw->SetIdentity("OVRA", "Pelnavio Panel");
  return fw;
}

std::shared_ptr<emu::Firmware> AttachDevice(emu::Host &host, bool bulk, const emu::Geometry &g, int drive) {
  auto fw = NewDevice(g);
  // `drive` matters for pass-through alone. The bridge has a single firmware slot, so a second
  // bulk attach replaces the first.
  if (bulk) {
    host.bridge.firmware = fw;
    host.bridge_installed = true;
  } else {
    host.physical[drive] = emu::Drive::Device(fw);
  }
  return fw;
}

std::vector<const emu::Firmware *> Devices(const emu::Host &host) {
  std::vector<const emu::Firmware *> out;
  auto add = [&out](const emu::Firmware *fw) {
    // A firmware found at both a physical drive and a volume is listed once, which keeps
    // DeviceAbuse from reporting its violations twice.
    if (fw != nullptr && std::find(out.begin(), out.end(), fw) == out.end()) out.push_back(fw);
  };
  for (const emu::Drive &d : host.physical) add(d.firmware.get());
  for (const auto &[letter, d] : host.volumes) add(d.firmware.get());
  add(host.bridge.firmware.get());
  return out;
}

std::vector<std::string> DeviceAbuse(const emu::Host &host) {
  std::vector<std::string> out;
  for (const emu::Firmware *fw : Devices(host))
    for (const emu::Violation &v : fw->violations)
      out.push_back("unit " + std::to_string(v.unit) + " programmed without an erase (command " +
                    std::to_string(v.command_index) + ")");
  // Quotes the first rejection alone, so the list's length is not a count of errors.
  if (!host.bridge.protocol_errors.empty())
    out.push_back("the bulk device rejected a wrapper: " + host.bridge.protocol_errors.front());
  return out;
}

std::vector<std::string> Leftovers(const emu::Host &host, long held_blocks) {
  std::vector<std::string> out;
  // Tested for inequality, so freeing a block the caller still counts as held is reported too.
  if (host.heap_live != held_blocks)
    out.push_back(std::to_string(host.heap_live - held_blocks) + " heap blocks left after unload");
  if (host.heap_bad_frees != 0)
    out.push_back(std::to_string(host.heap_bad_frees) + " frees of blocks the heap never gave out");
  if (host.OpenHandles() != 0) out.push_back(std::to_string(host.OpenHandles()) + " device handles left after unload");
  if (host.local_allocs != 0) out.push_back(std::to_string(host.local_allocs) + " error texts not released");
  if (host.bridge_refcount != 0)
    out.push_back("hxbridge.dll still referenced " + std::to_string(host.bridge_refcount) + " times");
  return out;
}

// One bit per unit, lowest bit first: unit 13 is byte 1, bit 5. There is no range check, so `unit`
// must lie inside the bitmap.
bool LibraryHoldsUnit(std::uint16_t unit) { return (zolt::g_state.UnitHeld[unit >> 3] >> (unit & 7) & 1) != 0; }

// The unit being written in order holds only what was written so far; the rest stands for erased
// flash until the library needs the unit whole.
std::vector<std::uint8_t> LibraryImage() {
  const zolt::LibraryState &s = zolt::g_state;
  if (s.SimDevice == nullptr) return {};
  const std::size_t unit = std::size_t{s.MountedGeometry.UnitSizeKB} * 1024u;
  std::vector<std::uint8_t> image(unit * s.MountedGeometry.UnitCount, 0xFF);
  for (std::uint32_t u = 0; u < s.MountedGeometry.UnitCount; ++u)
    if (LibraryHoldsUnit(static_cast<std::uint16_t>(u)))
      std::copy_n(s.SimDevice + u * unit, unit, image.begin() + static_cast<std::ptrdiff_t>(u * unit));
  if (s.PartlyHeld.any) {
    // `from` and `to` are byte offsets within the unit, `to` exclusive. With 64 KB units, unit 3
    // and a range of 0 to 512, 512 bytes are copied at 196608.
    const std::size_t at = s.PartlyHeld.unit * unit + s.PartlyHeld.from;
    std::copy_n(s.SimDevice + at, s.PartlyHeld.to - s.PartlyHeld.from, image.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return image;
}

}  // namespace zolt_test
