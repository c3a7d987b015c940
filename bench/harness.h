// What every benchmark stands on: a fresh emulated Windows XP host (pass-through transport) with
// the library loaded, no trace viewer, no log of platform calls and no fill of new heap blocks
// (a check for the tests; the library meets no such fill on Windows or in zolt), and the display
// device at physical drive 0.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "frame/heap.h"
#include "frame/state.h"
#include "fs/fs.h"
#include "host.h"
#include "machine.h"
#include "pattern.h"
#include "zoltapi.h"

namespace zolt_bench {

// Every operator new in this process since it started (the library's own blocks come from the
// emulated heap instead; see Host::heap_allocations).
std::uint64_t ProcessAllocations();

using Clock = std::chrono::steady_clock;

template <typename F>
double Seconds(F &&work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using zolt_test::Pattern;

class Machine {
 public:
  emu::Host &host = emu::Host::Get();
  std::shared_ptr<emu::Firmware> fw;

  explicit Machine(const emu::Geometry &g) {
    zolt_test::FreshHost(host, false);
    zolt_test::LoadLibrary();
    host.log_calls = false;
    host.heap_fill = false;
    fw = zolt_test::AttachDevice(host, false, g, 0);
  }
  ~Machine() { zolt_test::UnloadLibrary(); }
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // Mounts a device that holds one small file: a device without files would have its table
  // formatted (and its table unit dirtied) by every mount.
  bool MountWithOneFile() {
    const std::uint8_t byte = 0x5E;
    std::uint8_t written = 0, dirty = 0;
    if (ZOLT1_Detect() != 1 || ZOLT1_AddFile(0, &byte, 1) != 1 || ZOLT1_Update(&written, &dirty) != 1) return false;
    return ZOLT1_Detect() == 1;
  }
};

}  // namespace zolt_bench
