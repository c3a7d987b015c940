#include <cstring>

#include "device/device.h"
#include "frame/heap.h"
#include "frame/trace.h"
#include "fs/fs.h"

namespace zolt {

namespace {

// The image, the unit cache and the table area all rely on these; a geometry that breaks one
// would put changes where no unit is loaded or written back, or reach outside the image.
const char *GeometryFault(const DeviceGeometry &g) {
  const std::uint64_t unit_bytes = std::uint64_t{g.UnitSizeKB} * 1024u;
  if (g.UnitSizeKB == 0 || g.UnitSizeKB > 64) return "UnitSizeKB is not 1 to 64";
  if (g.ClusterSize == 0 || unit_bytes % g.ClusterSize != 0) return "ClusterSize does not divide the unit size";
  if (g.UnitCount == 0) return "UnitCount is 0";
  const std::uint64_t image_bytes = unit_bytes * g.UnitCount;
  if (std::uint64_t{g.ClusterCount} * g.ClusterSize > image_bytes) return "clusters reach outside the flash";
  const std::uint64_t table_start = std::uint64_t{g.TableCluster} * g.ClusterSize;
  const std::uint64_t table_end = table_start + std::uint64_t{g.ClusterCount} * 2 + std::uint64_t{g.FileTableSize} * 8;
  const std::uint64_t table_unit = table_start / unit_bytes;
  if (table_unit >= g.UnitCount || table_end > (table_unit + 1) * unit_bytes)
    return "the table area does not lie inside one erase unit";
  if (g.FirstDataCluster == 0) return "FirstDataCluster is 0";
  if (g.FirstDataCluster < g.ClusterCount) {
    const std::uint64_t data_start = std::uint64_t{g.FirstDataCluster} * g.ClusterSize;
    const std::uint64_t data_end = std::uint64_t{g.ClusterCount} * g.ClusterSize;
    if (data_start < table_unit * unit_bytes) return "data clusters lie before the table unit";
    if (data_start < table_end && table_start < data_end) return "data clusters overlap the table area";
  }
  return nullptr;
}

}  // namespace

bool Fs_Detect() {
  Trace("");
  Trace(">>>'ZOLT1_Detect'>>>");
  g_state.MountedFlag = 0;
  if (!Dev_GetDevice()) {
    Trace("No OVRA device");
    return 0;
  }
  Trace("Got OVRA device");
  if (!Dev_Inquiry(g_state.DeviceHandle)) {
    Trace("No ZOLT1 device");
    return 0;
  }
  Trace("Got ZOLT1 device");

  const DeviceGeometry geometry = g_state.Geometry;
  if (const char *fault = GeometryFault(geometry)) {
    Trace("ZOLT1 geometry refused: %s", fault);
    return 0;
  }

  // Both blocks first, so that a failed allocation leaves the previous image as it was.
  const std::uint32_t image_bytes = std::uint32_t{geometry.UnitSizeKB} * geometry.UnitCount * 1024u;
  auto *map = static_cast<std::uint8_t *>(HeapAllocate(geometry.UnitCount));
  auto *image = static_cast<std::uint8_t *>(HeapAllocate(image_bytes));
  if (map == nullptr || image == nullptr) {
    HeapRelease(map);
    HeapRelease(image);
    Trace("SimDevice of %d bytes not available.", image_bytes);
    return 0;
  }
  HeapRelease(g_state.UnitStateMap);
  HeapRelease(g_state.SimDevice);
  std::memset(map, UNIT_UNLOADED, geometry.UnitCount);
  // The image holds no unit yet: each is read, or filled with erased flash, when first needed,
  // so that host memory never reaches the device and a mount does not cost the whole flash.
  std::memset(g_state.UnitHeld, 0, sizeof g_state.UnitHeld);
  g_state.PartlyHeld = {};
  g_state.FreeSearchFrom = 0;
  std::memset(g_state.CommitErased, 0, sizeof g_state.CommitErased);
  std::memset(g_state.UnitRead, 0, sizeof g_state.UnitRead);
  g_state.UnitStateMap = map;
  g_state.SimDevice = image;
  g_state.MountedGeometry = geometry;
  g_state.Image = ImageState::kTableUnread;
  Trace("SimDevice(0x%08X) size = %d", PointerValue(image), image_bytes);

  g_state.MountedFlag = 1;
  g_state.ClusterTable = image + std::uint32_t{geometry.TableCluster} * geometry.ClusterSize;
  g_state.FileTable = g_state.ClusterTable + std::uint32_t{geometry.ClusterCount} * 2;
  if (!LoadUnit(TableUnit())) {
    g_state.MountedFlag = 0;
    return 0;
  }
  g_state.Image = ImageState::kComplete;

  // A count that finds no file formats the table; harmless for an erased or empty table, the
  // loss of every file when a damaged first entry hid them.
  const bool held_files = TableHoldsFiles();
  g_state.MountFormattedFiles = Fs_GetTotal() == 0 && held_files;
  g_state.FreeClusterCount = static_cast<std::uint16_t>(Fs_GetFreeSpace() / geometry.ClusterSize);
  return 1;
}

bool Fs_GetGeometry(DeviceGeometry *geometry) {
  Trace("");
  Trace(">>>'ZOLT1_GetGeometry'>>>");
  if (!HaveImage(ImageNeed::kComplete)) {
    Trace("No ZOLT1 device");
    return 0;
  }
  if (geometry == nullptr) {
    Trace("the geometry pointer must not be null.");
    return 0;
  }
  const DeviceGeometry &g = Geo();
  *geometry = g;
  Trace("Cluster %d x %d, unit %d KB x %d, %d entries, table cluster %d, data from cluster %d", g.ClusterSize,
        g.ClusterCount, g.UnitSizeKB, g.UnitCount, g.FileTableSize, g.TableCluster, g.FirstDataCluster);
  return 1;
}

}  // namespace zolt
