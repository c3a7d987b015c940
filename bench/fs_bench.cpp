// File system operations on the image: adding and reading back a file beside a plain copy of
// its bytes, the count and tidy-up of the file table, and deleting the first of many files.
#include <cstring>

#include "geometry.h"
#include "harness.h"

namespace zolt_bench {
namespace {

// The largest device the image can be mounted with: 512-byte clusters and 64 KiB units, the
// table area filling unit 0. 32,572 data clusters, so a file of up to 16,676,864 bytes.
emu::Geometry LargestMountable() { return zolt_test::kLargestTable; }

// 65,535 clusters of 256 bytes. No device can be mounted so: the cluster table alone (128 KiB)
// is larger than an erase unit may be. The image is built by hand instead, with the table area
// spanning units 0 to 2, so that the file operations can be timed on a 65,000-cluster chain.
// Data starts at cluster 513, the first behind the 131,198-byte table area.
emu::Geometry AllClusters() {
  return {.ClusterSize = 256,
          .ClusterCount = 65535,
          .UnitSizeKB = 64,
          .UnitCount = 256,
          .FileTableSize = 16,
          .TableCluster = 0,
          .FirstDataCluster = 513};
}

// What a mount leaves, for a geometry a mount would refuse: the device open, the image built,
// the table units read, the table formatted.
bool BuildImageByHand(Machine &m, const emu::Geometry &g) {
  if (ZOLT1_GetDevice() != 1) return false;
  zolt::DeviceGeometry &mg = zolt::g_state.MountedGeometry;
  mg = {};
  mg.ClusterSize = g.ClusterSize;
  mg.ClusterCount = g.ClusterCount;
  mg.UnitSizeKB = g.UnitSizeKB;
  mg.UnitCount = g.UnitCount;
  mg.FileTableSize = g.FileTableSize;
  mg.TableCluster = g.TableCluster;
  mg.FirstDataCluster = g.FirstDataCluster;
  const std::uint32_t image_bytes = g.UnitBytes() * g.UnitCount;
  auto *image = static_cast<std::uint8_t *>(zolt::HeapAllocate(image_bytes));
  auto *map = static_cast<std::uint8_t *>(zolt::HeapAllocate(g.UnitCount));
  std::memset(image, 0xFF, image_bytes);
  std::memset(map, zolt::UNIT_UNLOADED, g.UnitCount);
  zolt::g_state.SimDevice = image;
  zolt::g_state.UnitStateMap = map;
  zolt::g_state.ClusterTable = image + std::uint32_t{g.TableCluster} * g.ClusterSize;
  zolt::g_state.FileTable = zolt::g_state.ClusterTable + 2u * g.ClusterCount;
  zolt::g_state.MountedFlag = 1;
  zolt::g_state.Image = zolt::ImageState::kComplete;
  const std::uint32_t table_end = std::uint32_t{g.TableCluster} * g.ClusterSize + 2u * g.ClusterCount +
                                  8u * g.FileTableSize;
  for (std::uint32_t u = 0; u * g.UnitBytes() < table_end; ++u)
    if (!zolt::LoadUnit(static_cast<std::uint16_t>(u))) return false;
  (void)m;
  return ZOLT1_DeleteAll() == 1;
}

// ZOLT1_AddFile then ZOLT1_ReadFile of one file of `clusters` clusters (the last one half full,
// so it is padded), timed together; in the same iteration a plain memcpy of the same bytes into
// memory already touched, and the emulated host's HeapAlloc and HeapFree of a block that size
// (part of the read, and not the library's doing: the emulated heap fills each block).
void AddThenRead(benchmark::State &state, const emu::Geometry &g, bool by_hand) {
  const auto clusters = static_cast<std::uint32_t>(state.range(0));
  Machine m(g);
  if (by_hand ? !BuildImageByHand(m, g) : !m.MountWithOneFile()) {
    state.SkipWithError("no image");
    return;
  }
  const std::uint32_t size = clusters * g.ClusterSize - g.ClusterSize / 2;
  const std::vector<std::uint8_t> data = Pattern(size, clusters);
  std::vector<std::uint8_t> copy(size, 1);
  const std::uint16_t number = zolt::g_state.TotalFileNum;
  // Once outside the time, so that every unit the file reaches has been read from the device.
  ZOLT1_AddFile(0, data.data(), size);
  ZOLT1_DeleteFile(number);

  double add = 0, read = 0, plain = 0, host_heap = 0;
  std::uint64_t process_allocations = 0;
  unsigned long library_allocations = 0;
  bool verified = false;
  for (auto _ : state) {
    std::uint8_t *block = nullptr;
    std::uint32_t got = 0;
    const unsigned long heap_before = m.host.heap_allocations;
    const std::uint64_t before = ProcessAllocations();
    std::uint8_t added = 0, was_read = 0;
    const double a = Seconds([&] { added = ZOLT1_AddFile(0, data.data(), size); });
    const double r = Seconds([&] { was_read = ZOLT1_ReadFile(number, &block, &got); });
    process_allocations += ProcessAllocations() - before;
    library_allocations += m.host.heap_allocations - heap_before;
    const double p = Seconds([&] {
      std::memcpy(copy.data(), data.data(), size);
      benchmark::ClobberMemory();
    });
    const double h = Seconds([&] {
      void *b = zolt::HeapAllocate(size);
      benchmark::DoNotOptimize(b);
      zolt::HeapRelease(b);
    });
    if (added != 1 || was_read != 1 || got != size) {
      state.SkipWithError("add or read failed");
      return;
    }
    if (!verified) {
      if (std::memcmp(block, data.data(), size) != 0) {
        state.SkipWithError("read back other bytes");
        return;
      }
      verified = true;
    }
    ZOLT1_FreeBuffer(block);
    ZOLT1_DeleteFile(number);
    add += a;
    read += r;
    plain += p;
    host_heap += h;
    state.SetIterationTime(a + r);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["add_us"] = add / n * 1e6;
  state.counters["read_us"] = read / n * 1e6;
  state.counters["memcpy_us"] = plain / n * 1e6;
  state.counters["ratio"] = (add + read) / plain;
  state.counters["ns_per_cluster"] = (add + read) / n / clusters * 1e9;
  state.counters["host_heap_us"] = host_heap / n * 1e6;
  state.counters["lib_allocs"] = static_cast<double>(library_allocations) / n;
  state.counters["proc_allocs"] = static_cast<double>(process_allocations) / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

void BM_AddRead(benchmark::State &state) { AddThenRead(state, LargestMountable(), false); }
BENCHMARK(BM_AddRead)
    ->ArgName("clusters")
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->Arg(4096)
    ->Arg(32571)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_AddRead_Unmountable(benchmark::State &state) { AddThenRead(state, AllClusters(), true); }
BENCHMARK(BM_AddRead_Unmountable)
    ->ArgName("clusters")
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->Arg(4096)
    ->Arg(65000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ZOLT1_AddFile on a table where every other data cluster is taken: the search passes over as
// many used clusters as it takes free ones.
void BM_AddFragmented(benchmark::State &state) {
  const auto clusters = static_cast<std::uint32_t>(state.range(0));
  const emu::Geometry g = LargestMountable();
  Machine m(g);
  if (!m.MountWithOneFile()) {
    state.SkipWithError("no image");
    return;
  }
  for (std::uint32_t c = g.FirstDataCluster + 1; c + 1 < g.ClusterCount; c += 2)
    zolt::SetClusterLink(static_cast<std::uint16_t>(c), zolt::CLUSTER_END);
  const std::uint32_t size = clusters * g.ClusterSize;
  const std::vector<std::uint8_t> data = Pattern(size, clusters);
  const std::uint16_t number = zolt::g_state.TotalFileNum;
  ZOLT1_AddFile(0, data.data(), size);  // every unit the file reaches read once, outside the time
  ZOLT1_DeleteFile(number);
  double timed = 0;
  for (auto _ : state) {
    std::uint8_t added = 0;
    const double t = Seconds([&] { added = ZOLT1_AddFile(0, data.data(), size); });
    if (added != 1) {
      state.SkipWithError("add failed");
      return;
    }
    ZOLT1_DeleteFile(number);
    timed += t;
    state.SetIterationTime(t);
  }
  state.counters["ns_per_cluster"] = timed / static_cast<double>(state.iterations()) / clusters * 1e9;
}
BENCHMARK(BM_AddFragmented)
    ->ArgName("clusters")
    ->Arg(16)
    ->Arg(256)
    ->Arg(4096)
    ->Arg(16000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// File tables of up to 8,176 entries: next to a cluster table of 64 links that is all a 64 KiB
// table unit holds (8,192 entries would fill it alone). The files are empty, so the time is the
// table's.
emu::Geometry TableOf(std::uint32_t entries) {
  emu::Geometry g;
  g.ClusterSize = 512;
  g.ClusterCount = 64;
  g.UnitSizeKB = 64;
  g.UnitCount = 1;
  g.FileTableSize = static_cast<std::uint16_t>(entries);
  g.TableCluster = 0;
  g.FirstDataCluster = 128;
  return g;
}

// A full table (no free slot, the far end for every release) of empty files, every
// `deleted_every`-th one deleted (0: none).
std::vector<std::uint8_t> FullTable(std::uint32_t entries, std::uint32_t deleted_every) {
  std::vector<std::uint8_t> table(8 * std::size_t{entries});
  for (std::uint32_t i = 0; i < entries; ++i) {
    std::uint8_t *e = table.data() + 8 * std::size_t{i};
    const bool deleted = deleted_every != 0 && i % deleted_every == 0;
    e[0] = deleted ? zolt::FILE_DELETED : zolt::FILE_LIVE;
    e[7] = 1;
  }
  return table;
}

// ZOLT1_GetTotal; the table is put back before each call, outside the time.
void BM_GetTotal(benchmark::State &state) {
  const auto entries = static_cast<std::uint32_t>(state.range(0));
  const auto deleted_every = static_cast<std::uint32_t>(state.range(1));
  Machine m(TableOf(entries));
  if (ZOLT1_Detect() != 1) {
    state.SkipWithError("no image");
    return;
  }
  const std::vector<std::uint8_t> table = FullTable(entries, deleted_every);
  const std::uint32_t live = deleted_every == 0 ? entries : entries - (entries + deleted_every - 1) / deleted_every;
  double timed = 0;
  for (auto _ : state) {
    std::memcpy(zolt::g_state.FileTable, table.data(), table.size());
    std::uint16_t total = 0;
    const double t = Seconds([&] { total = ZOLT1_GetTotal(); });
    if (total != live) {
      state.SkipWithError("wrong count");
      return;
    }
    timed += t;
    state.SetIterationTime(t);
  }
  state.counters["ns_per_entry"] = timed / static_cast<double>(state.iterations()) / entries * 1e9;
}
// deleted: 0 none, 8 one in eight, 2 half, 1 all.
BENCHMARK(BM_GetTotal)
    ->ArgNames({"entries", "deleted_every"})
    ->ArgsProduct({{64, 512, 4096, 8176}, {0, 8, 2, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ZOLT1_DeleteFile(0) on a table full of files; the table is put back outside the time.
void BM_DeleteFirst(benchmark::State &state) {
  const auto entries = static_cast<std::uint32_t>(state.range(0));
  Machine m(TableOf(entries));
  if (ZOLT1_Detect() != 1) {
    state.SkipWithError("no image");
    return;
  }
  const std::vector<std::uint8_t> table = FullTable(entries, 0);
  double timed = 0;
  for (auto _ : state) {
    std::memcpy(zolt::g_state.FileTable, table.data(), table.size());
    zolt::g_state.TotalFileNum = static_cast<std::uint16_t>(entries);
    std::uint8_t deleted = 0;
    const double t = Seconds([&] { deleted = ZOLT1_DeleteFile(0); });
    if (deleted != 1) {
      state.SkipWithError("delete failed");
      return;
    }
    timed += t;
    state.SetIterationTime(t);
  }
  state.counters["ns_per_entry"] = timed / static_cast<double>(state.iterations()) / entries * 1e9;
}
BENCHMARK(BM_DeleteFirst)
    ->ArgName("entries")
    ->Arg(64)
    ->Arg(512)
    ->Arg(4096)
    ->Arg(8176)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zolt_bench
