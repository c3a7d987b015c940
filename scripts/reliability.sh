#!/usr/bin/env bash
# Regenerates the figures of docs/RELIABILITY.md (the fuzzing figures come from the fuzzing
# command): builds the unit tests under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer (clang), runs the four reliability sweeps with their full report and prints the
# report as Markdown. Exits non-zero when a sweep fails; the test output is then printed whole.
#
#   bash scripts/reliability.sh                           the linux-asan preset (build/linux-asan)
#   ZOLTAPI_BUILD_DIR=/tmp/rel bash scripts/reliability.sh   the same preset in a tree of its own
#
# Run scripts/setup.sh first on a fresh machine (clang, cmake, ninja, GoogleTest).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
SWEEPS='*FaultSweepTest.*:*AllocSweepTest.*:*PowerCutTest.*:*BadInputTest.*'
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# The linux-asan preset's build, in its own tree or in the one asked for.
build=${ZOLTAPI_BUILD_DIR:-build/linux-asan}
{ cmake --preset linux-asan -B "$build" && cmake --build "$build" --target zoltapi_tests -j "$JOBS"; } >"$log" 2>&1 ||
  { cat "$log"; exit 1; }

# The sanitizer settings of the linux-asan test preset.
environment=$(cmake -DPRESET=linux-asan -P scripts/preset_environment.cmake)
[[ -n $environment ]] || { echo "reliability.sh: the linux-asan test preset sets no environment" >&2; exit 1; }
while IFS= read -r assignment; do export "${assignment?}"; done <<<"$environment"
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
