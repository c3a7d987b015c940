// The trace channel: the cost of one line with a viewer window receiving it and with none.
#include "frame/trace.h"
#include "harness.h"

namespace zolt_bench {
namespace {

void BM_TraceLine(benchmark::State &state) {
  const bool with_viewer = state.range(0) != 0;
  Machine m{emu::Geometry{}};
  emu::Window *viewer = with_viewer ? &m.host.AddViewer() : nullptr;
  const unsigned long heap_before = m.host.heap_allocations;
  std::uint64_t process_allocations = 0;
  std::uint32_t n = 0;
  for (auto _ : state) {
    const std::uint64_t before = ProcessAllocations();
    zolt::Trace("Cluster_Write[%d]", n);
    process_allocations += ProcessAllocations() - before;
    // The emulated viewer keeps every line; forgetting them now and then keeps its memory flat.
    if (viewer != nullptr && (++n & 1023) == 0) viewer->received.clear();
  }
  const double lines = static_cast<double>(state.iterations());
  state.counters["library_heap_allocs_per_line"] = static_cast<double>(m.host.heap_allocations - heap_before) / lines;
  state.counters["process_allocs_per_line"] = static_cast<double>(process_allocations) / lines;
}
BENCHMARK(BM_TraceLine)->ArgName("viewer")->Arg(0)->Arg(1);

}  // namespace
}  // namespace zolt_bench
