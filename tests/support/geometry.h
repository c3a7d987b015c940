// The named device geometries the tests, fuzzers, benchmarks and the Wine program run on. Each
// is a shape a real device may report and the library mounts; together they move every boundary
// the file system computes with: the cluster and unit sizes, where the table area lies, how far
// it reaches and where file data begins.
//
// Header-only and free of the host: the i686 end-to-end program compiles it too.
#pragma once

#include "firmware.h"

namespace zolt_test {

// 512-byte clusters, 4 KiB units (8 clusters each), 8 units: the table area (64 links, 16
// entries) in cluster 0 of unit 0, file data from cluster 8 (unit 1) on. 28 KiB of file data:
// the smallest that holds every pass of the sweeps, so each one runs in milliseconds.
inline constexpr emu::Geometry kSmall{.ClusterSize = 512,
                                      .ClusterCount = 64,
                                      .UnitSizeKB = 4,
                                      .UnitCount = 8,
                                      .FileTableSize = 16,
                                      .TableCluster = 0,
                                      .FirstDataCluster = 8,
                                      .PanelWidth = 320,
                                      .PanelHeight = 240,
                                      .ProtectedNum = 0x0102};

// A device as shipped: 8 MiB of 64 KiB units and 4 KiB clusters, room for 512 files; the 8 KiB
// table area fills part of unit 0, file data starts with unit 1.
inline constexpr emu::Geometry kRealistic{.ClusterSize = 4096,
                                          .ClusterCount = 2048,
                                          .UnitSizeKB = 64,
                                          .UnitCount = 128,
                                          .FileTableSize = 512,
                                          .TableCluster = 0,
                                          .FirstDataCluster = 16,
                                          .PanelWidth = 800,
                                          .PanelHeight = 480};

// The largest table area a mount accepts: 32,700 links and 16 entries, 65,528 of the 65,536
// bytes of unit 0 (64 KiB units, the largest there are), over 16 MiB of flash; 32,572 data
// clusters, so one file can take nearly the whole 24-bit size an entry holds.
inline constexpr emu::Geometry kLargestTable{.ClusterSize = 512,
                                             .ClusterCount = 32700,
                                             .UnitSizeKB = 64,
                                             .UnitCount = 256,
                                             .FileTableSize = 16,
                                             .TableCluster = 0,
                                             .FirstDataCluster = 128};

// 256-byte clusters in 2 KiB units (8 clusters each), 32 units: the 768-byte table area (256
// links, 32 entries) over clusters 0 to 2 of unit 0, so it spans clusters; data from unit 1.
inline constexpr emu::Geometry kClusters256{.ClusterSize = 256,
                                            .ClusterCount = 256,
                                            .UnitSizeKB = 2,
                                            .UnitCount = 32,
                                            .FileTableSize = 32,
                                            .TableCluster = 0,
                                            .FirstDataCluster = 8};

// Nothing where the others have it: the table area in the second cluster of unit 1 with 13
// entries, unit 0 unused by the file system, file data from the middle of unit 1 on (so the
// table unit holds files too), 1 KiB clusters in 8 KiB units.
inline constexpr emu::Geometry kOddLayout{.ClusterSize = 1024,
                                          .ClusterCount = 48,
                                          .UnitSizeKB = 8,
                                          .UnitCount = 6,
                                          .FileTableSize = 13,
                                          .TableCluster = 9,
                                          .FirstDataCluster = 11,
                                          .PanelWidth = 176,
                                          .PanelHeight = 220,
                                          .ProtectedNum = 7};

struct NamedGeometry {
  const char *name;
  emu::Geometry geometry;
};

inline constexpr NamedGeometry kGeometries[] = {
    {"Small", kSmall},
    {"Realistic", kRealistic},
    {"LargestTable", kLargestTable},
    {"Clusters256", kClusters256},
    {"OddLayout", kOddLayout},
};

// The erase unit that holds the table area, and the clusters file data may use.
inline std::uint16_t TableUnit(const emu::Geometry &g) {
  return static_cast<std::uint16_t>(std::uint32_t{g.TableCluster} * g.ClusterSize / g.UnitBytes());
}
inline std::uint32_t DataClusters(const emu::Geometry &g) { return std::uint32_t{g.ClusterCount} - g.FirstDataCluster; }

}  // namespace zolt_test
