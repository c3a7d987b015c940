#include <cstring>

#include "device/device.h"
#include "frame/trace.h"
#include "fs/fs.h"

namespace zolt {

std::uint16_t ClusterToUnit(std::uint16_t cluster) {
  return static_cast<std::uint16_t>(std::uint32_t{cluster} * Geo().ClusterSize / UnitBytes());
}

std::uint16_t TableUnit() { return ClusterToUnit(Geo().TableCluster); }

// Every change of either table passes here, so a file found by number before it may have moved.
void MarkTableDirty() {
  g_state.UnitStateMap[TableUnit()] = UNIT_DIRTY;
  ForgetLookup();
}

namespace {

bool IsHeld(std::uint16_t unit) { return (g_state.UnitHeld[unit >> 3] >> (unit & 7) & 1) != 0; }
void MarkHeld(std::uint16_t unit) { g_state.UnitHeld[unit >> 3] |= static_cast<std::uint8_t>(1u << (unit & 7)); }

}  // namespace

std::uint8_t *HeldUnit(std::uint16_t unit) {
  std::uint8_t *bytes = g_state.SimDevice + std::size_t{unit} * UnitBytes();
  if (!IsHeld(unit)) {
    std::memset(bytes, 0xFF, UnitBytes());
    MarkHeld(unit);
  }
  return bytes;
}

bool LoadUnit(std::uint16_t unit) {
  if (g_state.MountedFlag == 0 || unit >= Geo().UnitCount) return false;
  if (g_state.UnitStateMap[unit] != UNIT_UNLOADED) return true;
  if (!Dev_Read(g_state.DeviceHandle, unit, 1, Geo().UnitSizeKB)) return false;
  std::memcpy(g_state.SimDevice + std::size_t{unit} * UnitBytes(), g_state.StagingBuffer(), UnitBytes());
  MarkHeld(unit);
  g_state.UnitRead[unit >> 3] |= static_cast<std::uint8_t>(1u << (unit & 7));
  g_state.UnitStateMap[unit] = UNIT_CLEAN;
  return true;
}

bool Cluster_Read(std::uint16_t cluster, std::uint8_t *destination) {
  const std::uint16_t unit = ClusterToUnit(cluster);
  LoadUnit(unit);
  if (unit >= Geo().UnitCount || g_state.UnitStateMap[unit] == UNIT_UNLOADED) return false;
  const std::size_t within = std::size_t{cluster} * Geo().ClusterSize - std::size_t{unit} * UnitBytes();
  std::memcpy(destination, HeldUnit(unit) + within, Geo().ClusterSize);
  return true;
}

bool Cluster_Write(std::uint16_t cluster, const std::uint8_t *source) {
  const std::uint16_t unit = ClusterToUnit(cluster);
  if (!LoadUnit(unit)) return false;
  g_state.UnitStateMap[unit] = UNIT_DIRTY;
  const std::size_t within = std::size_t{cluster} * Geo().ClusterSize - std::size_t{unit} * UnitBytes();
  std::memcpy(HeldUnit(unit) + within, source, Geo().ClusterSize);
  Trace("Cluster_Write[%d]", cluster);
  return true;
}

}  // namespace zolt
