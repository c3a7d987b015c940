#!/usr/bin/env bash
# The test command: installs whatever is missing, then builds and tests every preset.
#
#   bash scripts/test.sh            all steps
#   bash scripts/test.sh linux ...  only the named steps (setup always runs first)
#   JOBS=N bash scripts/test.sh     N parallel build and test jobs (default: every core)
#
# Each step is a function step_NAME; STEPS lists them in order. A new kind of test is one more
# function and one more name. A failing step does not stop the later ones, so one run shows every
# failure; the exit status is non-zero when any step failed. Logs: build/test-logs/NAME.log.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
LOG_DIR=build/test-logs

STEPS=(linux linux-asan windows kernel debian fuzz)

# Configure, build and test one preset.
preset() {
  cmake --preset "$1" && cmake --build --preset "$1" -j "$JOBS" && ctest --preset "$1" -j "$JOBS"
}

step_linux() { preset linux; }
step_linux-asan() { preset linux-asan; }
# The DLL, the header programs built against its import library, then its table check.
step_windows() { preset windows; }
# The real Linux kernel under QEMU (tests/kernel): the Release zolt and the gadget, then each
# case in a guest of its own. Needs `bash scripts/setup.sh kernel` (part of all).
step_kernel() {
  cmake --preset release && cmake --build --preset release -j "$JOBS" &&
    cmake --preset linux && cmake --build --preset linux -j "$JOBS" --target zolt_gadget &&
    ctest --preset kernel -j "$JOBS"
}
# The Debian package from the release preset, lintian, then the package installed, used and
# removed in a clean Debian 12 chroot (debootstrap's, kept in build/debian/cache between runs).
step_debian() {
  bash scripts/package.sh &&
    bash tests/debian/chroot.sh build/packages/zolt_*.deb build/debian/cache build/debian/work &&
    echo "debian: 1 passed, 0 failed"
}
# Each libFuzzer harness for a bounded time (FUZZ_SECONDS each, default 50); any finding fails.
step_fuzz() { bash scripts/fuzz.sh "${FUZZ_SECONDS:-50}"; }

passed=0 failed=0 skipped=0 summary=()

run_step() {
  local name=$1 log=$LOG_DIR/$1.log status start=$SECONDS
  echo "=== $name"
  "step_$name" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  local took=$((SECONDS - start))

  # CTest's own counts, so that the closing line counts tests rather than steps.
  local line total=0 bad=0 skip=0
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -n $line ]]; then
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    skip=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)' "$log" || true)
  else
    # A step outside CTest closes with "NAME: N passed, M failed".
    line=$(grep -E "^$name: [0-9]+ passed, [0-9]+ failed\$" "$log" | tail -n 1)
    if [[ -n $line ]]; then
      bad=$(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$line")
      total=$(($(sed -E 's/^[^:]*: ([0-9]+) passed.*/\1/' <<<"$line") + bad))
    fi
  fi
  passed=$((passed + total - bad - skip)) skipped=$((skipped + skip))
  # A step that failed outside CTest (configure, build) counts as one failure of its own.
  if ((status != 0 && bad == 0)); then
    bad=1
  fi
  failed=$((failed + bad))
  if ((status == 0)); then
    summary+=("$name ok ($total test$( ((total == 1)) || echo s), ${took}s)")
  else
    summary+=("$name FAILED (exit $status, ${took}s, see $log)")
  fi
}

mkdir -p "$LOG_DIR"
if ! bash scripts/setup.sh; then
  echo "test.sh: setup failed; nothing can be built"
  echo "tests: 0 passed, 1 failed"
  exit 1
fi

selected=("$@")
((${#selected[@]})) || selected=("${STEPS[@]}")
for step in "${selected[@]}"; do
  if ! declare -F "step_$step" >/dev/null; then
    echo "test.sh: no step '$step' (steps: ${STEPS[*]})" >&2
    exit 2
  fi
  run_step "$step"
done

echo
echo "test.sh: $(IFS=';'; echo "${summary[*]}" | sed 's/;/; /g')"
if ((skipped)); then
  echo "tests: $passed passed, $failed failed, $skipped skipped"
else
  echo "tests: $passed passed, $failed failed"
fi
((failed == 0))
