#include "layout.h"

#include <cstdint>

#include "text.h"

namespace zoltcli {
namespace {

std::string Bytes(std::uint64_t n) { return Plural(n, "byte", "bytes"); }

}  // namespace

std::optional<emu::Geometry> Preset(const std::string &name) {
  emu::Geometry g;
  if (name == "small") {
    // 128 KiB: the table alone in the first unit, 96 KiB of file data in the three behind it.
    g.ClusterSize = 512;
    g.ClusterCount = 256;
    g.UnitSizeKB = 32;
    g.UnitCount = 4;
    g.FileTableSize = 16;
    g.TableCluster = 0;
    g.FirstDataCluster = 64;
    g.PanelWidth = 320;
    g.PanelHeight = 240;
    return g;
  }
  if (name == "realistic") {
    // 8 MiB of 64 KiB units and 4 KiB clusters, room for 512 files; the 8 KiB table area
    // fills part of unit 0, file data starts with unit 1.
    g.ClusterSize = 4096;
    g.ClusterCount = 2048;
    g.UnitSizeKB = 64;
    g.UnitCount = 128;
    g.FileTableSize = 512;
    g.TableCluster = 0;
    g.FirstDataCluster = 16;
    g.PanelWidth = 800;
    g.PanelHeight = 480;
    return g;
  }
  return std::nullopt;
}

std::vector<std::string> PresetNames() { return {"small", "realistic"}; }

std::string GeometryProblem(const emu::Geometry &g) {
  if (g.UnitSizeKB < 1 || g.UnitSizeKB > 64)
    return "an erase unit must be 1 to 64 KiB (--unit-kb), not " + std::to_string(g.UnitSizeKB);
  if (g.UnitCount == 0) return "the flash needs at least one erase unit (--units)";
  const std::uint64_t unit_bytes = std::uint64_t{g.UnitSizeKB} * 1024;
  // A cluster straddling two units would be loaded and written back with only one of them.
  if (g.ClusterSize == 0 || unit_bytes % g.ClusterSize != 0)
    return "the cluster size (--cluster-size) must divide the erase unit's " + Bytes(unit_bytes) + ", and " +
           std::to_string(g.ClusterSize) + " does not";
  const std::uint64_t flash_bytes = unit_bytes * g.UnitCount;
  const std::uint64_t cluster_bytes = std::uint64_t{g.ClusterCount} * g.ClusterSize;
  if (cluster_bytes > flash_bytes)
    return std::to_string(g.ClusterCount) + " clusters (--clusters) of " + Bytes(g.ClusterSize) + " need " +
           Bytes(cluster_bytes) + ", more than the flash's " + Bytes(flash_bytes);

  // The mount reads only the unit the table area starts in, and a commit marks only that one.
  const std::uint64_t table_start = std::uint64_t{g.TableCluster} * g.ClusterSize;
  const std::uint64_t table_bytes = std::uint64_t{g.ClusterCount} * 2 + std::uint64_t{g.FileTableSize} * 8;
  const std::uint64_t table_end = table_start + table_bytes;
  const std::uint64_t table_unit = table_start / unit_bytes;
  if (table_unit >= g.UnitCount)
    return "the table area (--table-cluster " + std::to_string(g.TableCluster) + ") starts at byte " +
           std::to_string(table_start) + ", outside the flash";
  if (table_end > (table_unit + 1) * unit_bytes)
    return "the table area (2 bytes per cluster and 8 per file-table entry, " + Bytes(table_bytes) + " from cluster " +
           std::to_string(g.TableCluster) + ") must lie inside one erase unit of " + Bytes(unit_bytes) +
           "; use fewer --clusters or --table-entries, or another --table-cluster";

  // Cluster 0 stands for "none" in the tables, so it can never hold file data.
  if (g.FirstDataCluster == 0) return "the first data cluster (--first-data-cluster) must be at least 1";
  if (g.FirstDataCluster < g.ClusterCount) {
    const std::uint64_t data_start = std::uint64_t{g.FirstDataCluster} * g.ClusterSize;
    // A commit writes back the table's unit and the units after it, never one before.
    if (data_start < table_unit * unit_bytes)
      return "file data (--first-data-cluster " + std::to_string(g.FirstDataCluster) +
             ") must not start before the erase unit that holds the table area";
    if (data_start < table_end && table_start < cluster_bytes)
      return "file data clusters " + std::to_string(g.FirstDataCluster) + " to " + std::to_string(g.ClusterCount - 1) +
             " overlap the table area (bytes " + std::to_string(table_start) + " to " + std::to_string(table_end - 1) +
             ")";
  }
  return {};
}

}  // namespace zoltcli
