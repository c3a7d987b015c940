#!/usr/bin/env bash
# Regenerates the figures of docs/RELIABILITY.md (the fuzzing figures come from the fuzzing
# command): builds the unit tests under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer (clang), runs the four reliability sweeps with their full report and prints the
# report as Markdown. Exits non-zero when a sweep fails; the test output is then printed whole.
#
#   bash scripts/reliability.sh                           the linux-asan preset (build/linux-asan)
#   ZOLTAPI_BUILD_DIR=/tmp/rel bash scripts/reliability.sh   a build tree of its own
#
# Run scripts/setup.sh first on a fresh machine (clang, cmake, ninja, GoogleTest).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
SWEEPS='*FaultSweepTest.*:*AllocSweepTest.*:*PowerCutTest.*:*BadInputTest.*'
log=$(mktemp)
trap 'rm -f "$log"' EXIT

if [[ -n ${ZOLTAPI_BUILD_DIR:-} ]]; then
  build=$ZOLTAPI_BUILD_DIR
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
      -DCMAKE_CXX_COMPILER=clang++ -DZOLTAPI_SANITIZE=ON >"$log" 2>&1 || { cat "$log"; exit 1; }
  fi
  cmake --build "$build" --target zoltapi_tests -j "$JOBS" >"$log" 2>&1 || { cat "$log"; exit 1; }
else
  build=build/linux-asan
  { cmake --preset linux-asan && cmake --build --preset linux-asan --target zoltapi_tests -j "$JOBS"; } >"$log" 2>&1 ||
    { cat "$log"; exit 1; }
fi

# The sanitizer settings of the linux-asan test preset.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ZOLTAPI_RELIABILITY_REPORT=1

if ! "$build/tests/zoltapi_tests" --gtest_filter="$SWEEPS" >"$log" 2>&1; then
  cat "$log"
  echo "reliability.sh: a sweep failed" >&2
  exit 1
fi

echo "### Figures at $(git rev-parse --short HEAD 2>/dev/null || echo '(no git)'), $(date -u +%Y-%m-%d)"
echo
# The figures come last, from the listener, once the whole run is over: a summary line per
# sweep (a bullet here), then its tables.
awk '/^\[ sweep/ { on = 1; sub(/^\[ sweep +\] /, "- "); print; next } on && !/^\[/' "$log"
