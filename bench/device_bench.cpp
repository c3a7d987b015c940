// Mount and commit: time, and the device commands and bytes they cost as the emulated firmware
// and host record them, beside the least the protocol allows.
#include <cstring>

#include "harness.h"

namespace zolt_bench {
namespace {

constexpr std::uint32_t kStandardInquiryBytes = 36;  // what discovery's INQUIRY asks for
constexpr std::uint32_t kGeometryBytes = 24;         // the vendor inquiry's response

// Commands and data-phase bytes the firmware received from log index `from` on.
struct Traffic {
  std::uint64_t commands = 0, bytes = 0;
  bool operator==(const Traffic &) const = default;
};
Traffic TrafficSince(const emu::Firmware &fw, std::size_t from) {
  Traffic t;
  for (std::size_t i = from; i < fw.log.size(); ++i) {
    ++t.commands;
    t.bytes += fw.log[i].data_length;
  }
  return t;
}

// Every iteration must cost the same traffic; the figures are one iteration's.
void Report(benchmark::State &state, const Traffic &one, std::uint64_t ioctls, std::uint64_t min_commands,
            std::uint64_t min_bytes) {
  state.counters["commands"] = static_cast<double>(one.commands);
  state.counters["ioctls"] = static_cast<double>(ioctls);
  state.counters["min_commands"] = static_cast<double>(min_commands);
  state.counters["bytes"] = static_cast<double>(one.bytes);
  state.counters["min_bytes"] = static_cast<double>(min_bytes);
}

// Records one iteration's traffic; false when it differs from an earlier iteration's.
bool Same(const Traffic &seen, std::uint64_t ioctls_seen, Traffic *first, std::uint64_t *first_ioctls) {
  if (first->commands == 0) {
    *first = seen;
    *first_ioctls = ioctls_seen;
    return true;
  }
  return seen == *first && ioctls_seen == *first_ioctls;
}

// 1 KiB units, one 1 KiB cluster each (at most 256 clusters, so the table area fits the unit).
emu::Geometry Flash(std::uint32_t units) {
  return {.ClusterSize = 1024,
          .ClusterCount = static_cast<std::uint16_t>(std::min<std::uint32_t>(units, 256)),
          .UnitSizeKB = 1,
          .UnitCount = static_cast<std::uint16_t>(units),
          .FileTableSize = 16,
          .TableCluster = 0,
          .FirstDataCluster = 1};
}

// ZOLT1_Detect: discovery's INQUIRY, one vendor inquiry and one read of the table unit,
// whatever the size of the flash.
void BM_Detect(benchmark::State &state) {
  const auto units = static_cast<std::uint32_t>(state.range(0));
  const emu::Geometry g = Flash(units);
  Machine m(g);
  if (!m.MountWithOneFile()) {
    state.SkipWithError("no device");
    return;
  }
  const std::uint32_t image_bytes = g.UnitBytes() * g.UnitCount;
  double timed = 0;
  Traffic traffic;
  std::uint64_t ioctls = 0;
  for (auto _ : state) {
    m.fw->log.clear();
    m.host.ioctls.clear();
    std::uint8_t mounted = 0;
    const double t = Seconds([&] { mounted = ZOLT1_Detect(); });
    if (mounted != 1) {
      state.SkipWithError("mount failed");
      return;
    }
    if (!Same(TrafficSince(*m.fw, 0), m.host.ioctls.size(), &traffic, &ioctls)) {
      state.SkipWithError("traffic varied between iterations");
      return;
    }
    timed += t;
    state.SetIterationTime(t);
  }
  Report(state, traffic, ioctls, 3, kStandardInquiryBytes + kGeometryBytes + g.UnitBytes());
  // What a mount that filled its whole image with erased flash would add: the block and the
  // fill, which the mount leaves to the units it needs. Measured once: the mount itself no
  // longer grows with the flash, and a fill per iteration would outlast the run.
  const double image = Seconds([&] {
    void *block = zolt::HeapAllocate(image_bytes);
    std::memset(block, 0xFF, image_bytes);
    benchmark::DoNotOptimize(block);
    zolt::HeapRelease(block);
  });
  state.counters["image_ms"] = image * 1e3;
  state.counters["ns_per_KiB"] = timed / static_cast<double>(state.iterations()) / (image_bytes / 1024.0) * 1e9;
}
BENCHMARK(BM_Detect)->ArgName("units")->Arg(4)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65535)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// 4 KiB units of one cluster each: the table unit and 256 data units behind it.
emu::Geometry CommitFlash() {
  return {.ClusterSize = 4096,
          .ClusterCount = 257,
          .UnitSizeKB = 4,
          .UnitCount = 257,
          .FileTableSize = 16,
          .TableCluster = 0,
          .FirstDataCluster = 1};
}

// ZOLT1_Update with `dirty` units dirty from the table unit on (the table unit and the first
// dirty - 1 units behind it; 0: nothing dirty). Least: discovery's INQUIRY, then, when anything
// is dirty, one erase and one write of each dirty unit.
void BM_Update(benchmark::State &state) {
  const auto dirty = static_cast<std::uint32_t>(state.range(0));
  const emu::Geometry g = CommitFlash();
  Machine m(g);
  if (!m.MountWithOneFile()) {
    state.SkipWithError("no device");
    return;
  }
  // Every unit read, so that what a commit writes back is what the device holds.
  for (std::uint32_t u = 0; u < g.UnitCount; ++u) zolt::LoadUnit(static_cast<std::uint16_t>(u));
  double timed = 0;
  Traffic traffic;
  std::uint64_t ioctls = 0;
  for (auto _ : state) {
    for (std::uint32_t u = 0; u < g.UnitCount; ++u)
      zolt::g_state.UnitStateMap[u] = u < dirty ? zolt::UNIT_DIRTY : zolt::UNIT_CLEAN;
    m.fw->log.clear();
    m.host.ioctls.clear();
    std::uint8_t ok = 0, written = 0, found = 0;
    const double t = Seconds([&] { ok = ZOLT1_Update(&written, &found); });
    if (ok != 1 || found != static_cast<std::uint8_t>(dirty) || written != static_cast<std::uint8_t>(dirty)) {
      state.SkipWithError("commit failed");
      return;
    }
    if (!Same(TrafficSince(*m.fw, 0), m.host.ioctls.size(), &traffic, &ioctls)) {
      state.SkipWithError("traffic varied between iterations");
      return;
    }
    timed += t;
    state.SetIterationTime(t);
  }
  Report(state, traffic, ioctls, 1 + 2u * dirty, kStandardInquiryBytes + std::uint64_t{dirty} * g.UnitBytes());
  if (dirty != 0) state.counters["us_per_unit"] = timed / static_cast<double>(state.iterations()) / dirty * 1e6;
}
BENCHMARK(BM_Update)->ArgName("dirty")->Arg(0)->Arg(1)->Arg(2)->Arg(17)->Arg(65)->Arg(257)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace zolt_bench
