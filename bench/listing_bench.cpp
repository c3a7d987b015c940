// A listing: the size, or the whole file, of files 0, 1, 2, ... N-1 in order, as `zolt ls`
// asks for them, on a device that holds N one-cluster files. Each lookup resumes behind the file
// found before it, so the cost per file should not grow with N. Beside it, the table check.
#include <string>

#include "harness.h"

namespace zolt_bench {
namespace {

// 512-byte clusters, 64 KiB units: the table area (8,192 links and 6,144 entries) fills unit 0
// exactly, and 8,064 data clusters follow in units 1 to 63.
emu::Geometry ListingDevice() {
  emu::Geometry g;
  g.ClusterSize = 512;
  g.ClusterCount = 8192;
  g.UnitSizeKB = 64;
  g.UnitCount = 64;
  g.FileTableSize = 6144;
  g.TableCluster = 0;
  g.FirstDataCluster = 128;
  return g;
}

// Commits `files` files of 100 bytes and mounts the device afresh, as a new `zolt` run finds it.
bool MountWithFiles(Machine &m, std::uint32_t files) {
  const auto data = Pattern(100, 7);
  if (ZOLT1_Detect() != 1) return false;
  for (std::uint32_t i = 0; i < files; ++i)
    if (ZOLT1_AddFile(0, data.data(), 100) != 1) return false;
  std::uint8_t written = 0, dirty = 0;
  if (ZOLT1_Update(&written, &dirty) != 1) return false;
  (void)m;
  return ZOLT1_Detect() == 1 && ZOLT1_GetTotal() == files;
}

// read = false: ZOLT1_GetFileSize; true: ZOLT1_ReadFile and ZOLT1_FreeBuffer.
void List(benchmark::State &state, bool read) {
  const auto files = static_cast<std::uint32_t>(state.range(0));
  Machine m(ListingDevice());
  if (!MountWithFiles(m, files)) {
    state.SkipWithError("no device with the files");
    return;
  }
  const std::size_t mounted = m.fw->log.size();
  std::size_t first_listing_commands = 0;
  bool first = true;
  double timed = 0;
  for (auto _ : state) {
    bool ok = true;
    const double t = Seconds([&] {
      for (std::uint32_t n = 0; n < files; ++n) {
        std::uint32_t size = 0;
        if (read) {
          std::uint8_t *block = nullptr;
          ok &= ZOLT1_ReadFile(static_cast<std::uint16_t>(n), &block, &size) == 1;
          ZOLT1_FreeBuffer(block);
        } else {
          ok &= ZOLT1_GetFileSize(static_cast<std::uint16_t>(n), &size) == 1;
        }
        ok &= size == 100;
      }
    });
    if (!ok) {
      state.SkipWithError("a file was not listed");
      return;
    }
    if (first) first_listing_commands = m.fw->log.size() - mounted;
    first = false;
    timed += t;
    state.SetIterationTime(t);
  }
  state.counters["ns_per_file"] = timed / static_cast<double>(state.iterations()) / files * 1e9;
  // Device commands of the first listing after the mount: the units of the files read, or none.
  state.counters["commands"] = static_cast<double>(first_listing_commands);
}

// The table check `zolt` runs before every edit, on the same devices: every chain walked, every
// data cluster looked at once.
void BM_CheckTable(benchmark::State &state) {
  const auto files = static_cast<std::uint32_t>(state.range(0));
  Machine m(ListingDevice());
  if (!MountWithFiles(m, files)) {
    state.SkipWithError("no device with the files");
    return;
  }
  double timed = 0;
  for (auto _ : state) {
    std::uint32_t problems = 1;
    std::uint8_t sound = 0;
    const double t = Seconds([&] { sound = ZOLT1_CheckTable(&problems); });
    if (sound != 1 || problems != 0) {
      state.SkipWithError("the check found problems");
      return;
    }
    timed += t;
    state.SetIterationTime(t);
  }
  state.counters["ns_per_file"] = timed / static_cast<double>(state.iterations()) / files * 1e9;
}

void BM_ListSizes(benchmark::State &state) { List(state, false); }
void BM_ListReads(benchmark::State &state) { List(state, true); }

BENCHMARK(BM_ListSizes)->ArgName("files")->Arg(100)->Arg(1000)->Arg(6144)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListReads)->ArgName("files")->Arg(100)->Arg(1000)->Arg(6144)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckTable)->ArgName("files")->Arg(100)->Arg(1000)->Arg(6144)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zolt_bench
