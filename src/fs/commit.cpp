#include <cstring>

#include "device/device.h"
#include "frame/trace.h"
#include "fs/fs.h"

namespace zolt {

namespace {

void StageUnit(std::uint16_t unit) { std::memcpy(g_state.StagingWrite(UnitBytes()), HeldUnit(unit), UnitBytes()); }

void MarkCommitErased(std::uint16_t unit) {
  g_state.CommitErased[unit >> 3] |= static_cast<std::uint8_t>(1u << (unit & 7));
}

}  // namespace

bool Fs_Update(std::uint8_t *written, std::uint8_t *dirty) {
  Trace("");
  Trace(">>>'Device Confirm...'>>>");
  if (written == nullptr || dirty == nullptr) {
    Trace("the written and dirty pointers must not be null.");
    return 0;
  }
  // Only an image whose table a mount has read may go back to the device: anything else
  // would format or overwrite what the device holds.
  if (!HaveImage(ImageNeed::kComplete)) {
    g_state.MountedFlag = 0;
    Trace("No ZOLT1 device");
    return 0;
  }
  g_state.MountedFlag = 0;
  if (!Dev_GetDevice()) {
    Trace("No OVRA device");
    return 0;
  }
  Trace("Got OVRA device");
  g_state.MountedFlag = 1;

  *written = 0;
  std::memset(g_state.CommitErased, 0, sizeof g_state.CommitErased);
  const std::uint16_t table_unit = TableUnit();
  const std::uint32_t unit_count = Geo().UnitCount;
  std::uint32_t count = 0;
  for (std::uint32_t u = table_unit; u < unit_count; ++u)
    if (g_state.UnitStateMap[u] == UNIT_DIRTY) ++count;
  *dirty = static_cast<std::uint8_t>(count);
  if (count == 0) return 1;

  Trace(">>>'ZOLT1_Update'>>>");
  // Marked before the command: an erase that fails may still have cleared the unit.
  MarkCommitErased(table_unit);
  if (!Dev_EraseUnit(g_state.DeviceHandle, table_unit, 1, Geo().UnitSizeKB)) return 0;
  Trace("Update EraseUnit - (Table Area) to device...");

  for (std::uint32_t u = std::uint32_t{table_unit} + 1; u < unit_count; ++u) {
    if (g_state.UnitStateMap[u] != UNIT_DIRTY) continue;
    const auto unit = static_cast<std::uint16_t>(u);
    MarkCommitErased(unit);
    if (!Dev_EraseUnit(g_state.DeviceHandle, unit, 1, Geo().UnitSizeKB)) return 0;
    Trace("Update EraseUnit[%d] to device...", unit);
    // Staged only now: on the pass-through transport the erase cleared StagingBuffer.
    StageUnit(unit);
    if (!Dev_Write(g_state.DeviceHandle, unit, 1, Geo().UnitSizeKB)) return 0;
    g_state.UnitStateMap[u] = UNIT_CLEAN;
    ++*written;
  }

  StageUnit(table_unit);
  if (!Dev_Write(g_state.DeviceHandle, table_unit, 1, Geo().UnitSizeKB)) return 0;
  ++*written;
  return 1;
}

}  // namespace zolt
