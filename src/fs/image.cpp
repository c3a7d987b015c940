#include <cstring>

#include "device/device.h"
#include "frame/trace.h"
#include "fs/fs.h"

namespace zolt {

std::uint16_t ClusterToUnit(std::uint16_t cluster) {
  // With 512-byte clusters and 16 KB units, cluster 200 starts at byte 102,400, in unit 6.
  return static_cast<std::uint16_t>(std::uint32_t{cluster} * Geo().ClusterSize / UnitBytes());
}

std::uint16_t TableUnit() { return ClusterToUnit(Geo().TableCluster); }

// Every change of either table passes here, so a file found by number before it may have moved.
void MarkTableDirty() {
  g_state.UnitStateMap[TableUnit()] = UNIT_DIRTY;
  ForgetLookup();
}

namespace {

// Unit 10 is bit 2 of byte 1.
bool IsHeld(std::uint16_t unit) { return (g_state.UnitHeld[unit >> 3] >> (unit & 7) & 1) != 0; }
void MarkHeld(std::uint16_t unit) { g_state.UnitHeld[unit >> 3] |= static_cast<std::uint8_t>(1u << (unit & 7)); }

std::uint8_t *UnitBytesAt(std::uint16_t unit) { return g_state.SimDevice + std::size_t{unit} * UnitBytes(); }

// Fills what the unit written in part lacks with erased flash; it is held whole from then on.
void CompletePart() {
  LibraryState::PartUnit &part = g_state.PartlyHeld;
  if (!part.any) return;
  part.any = false;
  std::uint8_t *bytes = UnitBytesAt(part.unit);
  std::memset(bytes, 0xFF, part.from);
  std::memset(bytes + part.to, 0xFF, UnitBytes() - part.to);
  MarkHeld(part.unit);
}

// The unit's bytes for a writer of [within, within + n), who will write all of them: a unit of
// erased flash is filled only where nothing is written, and only once it is needed whole.
std::uint8_t *UnitToWrite(std::uint16_t unit, std::uint32_t within, std::uint32_t n) {
  std::uint8_t *bytes = UnitBytesAt(unit);
  if (IsHeld(unit)) return bytes;
  LibraryState::PartUnit &part = g_state.PartlyHeld;
  if (part.any && part.unit == unit && within == part.to) {
    part.to += n;
  } else {
    if (part.any && part.unit == unit) return HeldUnit(unit);
    CompletePart();
    part = {true, unit, within, within + n};
  }
  if (part.from == 0 && part.to == UnitBytes()) {
    part.any = false;
    MarkHeld(unit);
  }
  return bytes;
}

}  // namespace

std::uint8_t *HeldUnit(std::uint16_t unit) {
  std::uint8_t *bytes = UnitBytesAt(unit);
  if (!IsHeld(unit)) {
    if (g_state.PartlyHeld.any && g_state.PartlyHeld.unit == unit) {
      CompletePart();
    } else {
      std::memset(bytes, 0xFF, UnitBytes());
      MarkHeld(unit);
    }
  }
  return bytes;
}

std::uint8_t *UnitToOverwrite(std::uint16_t unit) { return UnitToWrite(unit, 0, UnitBytes()); }

bool LoadUnit(std::uint16_t unit) {
  if (g_state.MountedFlag == 0 || unit >= Geo().UnitCount) return false;
  if (g_state.UnitStateMap[unit] != UNIT_UNLOADED) return true;
  if (!Dev_Read(g_state.DeviceHandle, unit, 1, Geo().UnitSizeKB)) return false;
  std::memcpy(g_state.SimDevice + std::size_t{unit} * UnitBytes(), g_state.StagingRead(UnitBytes()), UnitBytes());
  MarkHeld(unit);
  g_state.UnitRead[unit >> 3] |= static_cast<std::uint8_t>(1u << (unit & 7));
  g_state.UnitStateMap[unit] = UNIT_CLEAN;
  return true;
}

const std::uint8_t *ClusterToRead(std::uint16_t cluster) {
  const std::uint16_t unit = ClusterToUnit(cluster);
  LoadUnit(unit);
  if (unit >= Geo().UnitCount || g_state.UnitStateMap[unit] == UNIT_UNLOADED) return nullptr;
  const std::size_t within = std::size_t{cluster} * Geo().ClusterSize - std::size_t{unit} * UnitBytes();
  return HeldUnit(unit) + within;
}

bool Cluster_Read(std::uint16_t cluster, std::uint8_t *destination) {
  const std::uint8_t *source = ClusterToRead(cluster);
  if (source == nullptr) return false;
  std::memcpy(destination, source, Geo().ClusterSize);
  return true;
}

bool Cluster_Write(std::uint16_t cluster, const std::uint8_t *source) {
  const std::uint16_t unit = ClusterToUnit(cluster);
  if (!LoadUnit(unit)) return false;
  g_state.UnitStateMap[unit] = UNIT_DIRTY;
  const std::size_t within = std::size_t{cluster} * Geo().ClusterSize - std::size_t{unit} * UnitBytes();
  std::memcpy(UnitToWrite(unit, static_cast<std::uint32_t>(within), Geo().ClusterSize) + within, source,
              Geo().ClusterSize);
  Trace("Cluster_Write[%d]", cluster);
  return true;
}

}  // namespace zolt
