// Reading a commit back, and handing units of the image in and out.
//
// ZOLT1_Update believes a command that went through: a device may answer good status for an
// erase it refused or a write it stored wrongly, and a check condition is never looked at. So
// what a commit wrote is proved only by reading it back; these calls let an application do
// that, send the units that differ again, and keep or restore a commit's units across runs,
// without changing what the fifteen do.
#include <cstring>

#include "device/device.h"
#include "frame/trace.h"
#include "fs/fs.h"

namespace zolt {

namespace {

bool Erased(std::uint32_t unit) { return (g_state.CommitErased[unit >> 3] >> (unit & 7) & 1) != 0; }
bool ReadFromDevice(std::uint32_t unit) { return (g_state.UnitRead[unit >> 3] >> (unit & 7) & 1) != 0; }

// What ZOLT1_GetUnitStates reports for a clean unit that no read brought in.
constexpr std::uint8_t kCleanUnread = 3;

bool Opening(const char *name, ImageNeed need) {
  Trace("");
  Trace(">>>'%s'>>>", name);
  if (HaveImage(need)) return true;
  Trace("No ZOLT1 device");
  return false;
}

// One unit's worth of bytes, which is all a unit call moves.
bool RightSize(std::uint32_t size) {
  if (size == UnitBytes()) return true;
  Trace("A unit is %u bytes, not %u.", UnitBytes(), size);
  return false;
}

bool InImage(std::uint16_t unit) {
  if (unit < Geo().UnitCount) return true;
  Trace("No unit %d: the image has %d.", unit, Geo().UnitCount);
  return false;
}

// Only the units a commit writes may be handed in or marked: anything before the table unit
// would wait in the image and never reach the device.
bool Writable(std::uint16_t unit) {
  if (!InImage(unit)) return false;
  if (unit >= TableUnit()) return true;
  Trace("Unit %d lies before the table unit %d: a commit never writes it.", unit, TableUnit());
  return false;
}

}  // namespace

bool Fs_VerifyUpdate(std::uint16_t *units, std::uint16_t capacity, std::uint16_t *count) {
  if (!Opening("ZOLT1_VerifyUpdate", ImageNeed::kCompleteAndMounted)) return false;
  if (units == nullptr && capacity != 0) {
    Trace("No room for the %d unit numbers asked for.", capacity);
    return false;
  }
  const std::uint32_t bytes = UnitBytes();
  std::uint32_t checked = 0, differing = 0;
  for (std::uint32_t u = 0; u < Geo().UnitCount; ++u) {
    if (!Erased(u)) continue;
    const auto unit = static_cast<std::uint16_t>(u);
    const std::uint8_t *expected = HeldUnit(unit);
    // The complement first: a read that moves nothing, or only part, must not pass for the
    // image's bytes because the buffer still held them from the write.
    std::uint8_t *staged = g_state.StagingWrite(bytes);
    for (std::uint32_t i = 0; i < bytes; ++i) staged[i] = static_cast<std::uint8_t>(~expected[i]);
    ++checked;
    const bool read = Dev_Read(g_state.DeviceHandle, unit, 1, Geo().UnitSizeKB);
    if (read && std::memcmp(g_state.StagingRead(bytes), expected, bytes) == 0) continue;
    Trace(read ? "VerifyUnit[%d] differs from the image" : "VerifyUnit[%d] could not be read", unit);
    if (differing < capacity) units[differing] = unit;
    ++differing;
  }
  Trace("Units verified = %u, differing = %u", checked, differing);
  if (count != nullptr) *count = static_cast<std::uint16_t>(differing);
  return differing == 0;
}

bool Fs_MarkUnits(const std::uint16_t *units, std::uint16_t count) {
  if (!Opening("ZOLT1_MarkUnits", ImageNeed::kComplete)) return false;
  if (units == nullptr && count != 0) {
    Trace("No unit numbers given.");
    return false;
  }
  // All or none: a list refused half-way would leave the caller guessing what was marked.
  for (std::uint16_t i = 0; i < count; ++i) {
    if (!Writable(units[i])) return false;
    if (g_state.UnitStateMap[units[i]] == UNIT_UNLOADED) {
      Trace("Unit %d was never read: the image holds nothing of it to write.", units[i]);
      return false;
    }
  }
  for (std::uint16_t i = 0; i < count; ++i) {
    g_state.UnitStateMap[units[i]] = UNIT_DIRTY;
    Trace("MarkUnit[%d]", units[i]);
  }
  return true;
}

bool Fs_GetUnitStates(std::uint8_t *states, std::uint32_t count) {
  if (!Opening("ZOLT1_GetUnitStates", ImageNeed::kComplete)) return false;
  if (states == nullptr || count < Geo().UnitCount) {
    Trace("Room for %u unit states, the image has %d.", states == nullptr ? 0u : count, Geo().UnitCount);
    return false;
  }
  for (std::uint32_t u = 0; u < Geo().UnitCount; ++u) {
    const std::uint8_t state = g_state.UnitStateMap[u];
    states[u] = state == UNIT_CLEAN && !ReadFromDevice(u) ? kCleanUnread : state;
  }
  return true;
}

bool Fs_ReadUnit(std::uint16_t unit, std::uint8_t *bytes, std::uint32_t size) {
  if (!Opening("ZOLT1_ReadUnit", ImageNeed::kComplete)) return false;
  if (bytes == nullptr || !RightSize(size) || !InImage(unit)) return false;
  // As a cluster read would: the device's bytes the first time, the image's after.
  if (!LoadUnit(unit) && g_state.UnitStateMap[unit] == UNIT_UNLOADED) return false;
  std::memcpy(bytes, HeldUnit(unit), size);
  return true;
}

bool Fs_WriteUnit(std::uint16_t unit, const std::uint8_t *bytes, std::uint32_t size) {
  if (!Opening("ZOLT1_WriteUnit", ImageNeed::kComplete)) return false;
  if (bytes == nullptr || !RightSize(size) || !Writable(unit)) return false;
  // The whole unit is replaced, so nothing of the device's needs reading first.
  std::memcpy(UnitToOverwrite(unit), bytes, size);
  g_state.UnitStateMap[unit] = UNIT_DIRTY;
  // New tables: no lookup of the old ones may stand, nor what a search knew of taken clusters.
  if (unit == TableUnit()) {
    MarkTableDirty();
    g_state.FreeSearchFrom = 0;
  }
  Trace("WriteUnit[%d]", unit);
  return true;
}

}  // namespace zolt
