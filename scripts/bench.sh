#!/usr/bin/env bash
# Builds the benchmarks (Release, the `bench` preset) and runs them on the emulated host.
#
#   bash scripts/bench.sh                         every benchmark
#   bash scripts/bench.sh --benchmark_filter=AddRead   any Google Benchmark options
#   bash scripts/bench.sh zolt [OPTIONS] [DIR]     zolt beside mtools and the flash-size sweep
#                                                 (bench/zolt_vs_mtools.sh, --help for options)
#
# Extra arguments go to zoltapi_bench unchanged. BENCH_CPU=N pins the run to CPU N (taskset),
# which steadies the figures on a busy machine.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [[ ${1:-} == zolt ]]; then
  shift
  exec bash bench/zolt_vs_mtools.sh "$@"
fi

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc 2>/dev/null || echo 2)"

run=(build/bench/bench/zoltapi_bench --benchmark_counters_tabular=true "$@")
if [[ -n ${BENCH_CPU:-} ]] && command -v taskset >/dev/null; then
  run=(taskset -c "$BENCH_CPU" "${run[@]}")
fi
"${run[@]}"
