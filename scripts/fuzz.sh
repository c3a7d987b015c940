#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer harness for a bounded time under
# AddressSanitizer and UndefinedBehaviorSanitizer, the harnesses side by side. Fails when any
# harness finds anything.
#
#   bash scripts/fuzz.sh [SECONDS] [HARNESS...]   SECONDS per harness (default 60);
#                                                 HARNESS: device sequence invariant picture
#                                                 (default all)
#   FUZZ_FORKS=N bash scripts/fuzz.sh ...         N fuzzing processes per harness (default 1)
#   bash scripts/fuzz.sh coverage [HARNESS...]    the library's line and branch coverage by the
#                                                 inputs fuzzing kept, without fuzzing further
#
# Each harness first replays its regression inputs (fuzz/regressions/HARNESS), then fuzzes from
# the seed corpus (fuzz/corpus/HARNESS) plus what earlier runs found (build/fuzz/corpus/HARNESS,
# kept between runs, never committed). A finding is written to build/fuzz/findings/HARNESS/;
# once its fault is understood, copy it into fuzz/regressions/HARNESS/ so that the replay tests
# of the ordinary builds keep it fixed.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

MODE=fuzz
if [[ ${1:-} == coverage ]]; then
  MODE=coverage
  shift
  set -- 1 "$@"
fi
SECONDS_EACH=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
HARNESSES=("$@")
((${#HARNESSES[@]})) || HARNESSES=(device sequence invariant picture)
FORKS=${FUZZ_FORKS:-1}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

if ! [[ $SECONDS_EACH =~ ^[0-9]+$ ]] || ((SECONDS_EACH == 0)); then
  echo "fuzz.sh: SECONDS must be a positive number, not '$SECONDS_EACH'" >&2
  exit 2
fi
for h in "${HARNESSES[@]}"; do
  case $h in
    device | sequence | invariant | picture) ;;
    *) echo "fuzz.sh: unknown harness '$h' (device sequence invariant picture)" >&2; exit 2 ;;
  esac
done

# Coverage: the same harnesses built with clang's source-based coverage instead of the
# sanitizers (the coverage preset), run once over every input kept (seeds, regressions, what
# fuzzing found).
if [[ $MODE == coverage ]]; then
  dir=build/coverage
  mkdir -p "$dir"
  cmake --preset coverage >"$dir/build.log" 2>&1 &&
    cmake --build --preset coverage -j "$JOBS" --target "${HARNESSES[@]/#/zolt_fuzz_}" >>"$dir/build.log" 2>&1 || {
    tail -n 20 "$dir/build.log"
    echo "fuzz.sh: the coverage build failed"
    exit 1
  }
  rm -f "$dir"/*.profraw
  objects=()
  for h in "${HARNESSES[@]}"; do
    inputs=(fuzz/corpus/$h)
    for d in fuzz/regressions/$h build/fuzz/corpus/$h; do [[ -d $d ]] && inputs+=("$d"); done
    LLVM_PROFILE_FILE="$dir/$h.profraw" "$dir/fuzz/zolt_fuzz_$h" -runs=0 "${inputs[@]}" >"$dir/$h.log" 2>&1 || {
      echo "fuzz.sh: $h failed on a kept input (see $dir/$h.log)"
      exit 1
    }
    echo "$h: $(find "${inputs[@]}" -type f | wc -l) inputs"
    objects+=(-object "$dir/fuzz/zolt_fuzz_$h")
  done
  llvm-profdata merge -o "$dir/all.profdata" "$dir"/*.profraw &&
    llvm-cov report "${objects[@]:1}" -instr-profile="$dir/all.profdata" src 2>/dev/null |
    sed -nE '1,2p;/^TOTAL/p'
  exit
fi

cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$JOBS" || {
  echo "fuzz.sh: the fuzz preset does not build"
  exit 1
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# A slow input is a finding too: nothing the harnesses do should take seconds.
COMMON=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1)

# One harness: its regression inputs, then fuzzing. Prints its report and leaves its executions
# and findings in build/fuzz/HARNESS.result.
fuzz_one() {
  local h=$1 fuzzer work findings log f
  fuzzer=build/fuzz/fuzz/zolt_fuzz_$h
  work=build/fuzz/corpus/$h
  findings=build/fuzz/findings/$h
  log=build/fuzz/$h.log
  mkdir -p "$work" "$findings"
  echo "=== $h: regression inputs"
  local regressions=()
  if [[ -d fuzz/regressions/$h ]]; then
    while IFS= read -r -d '' f; do regressions+=("$f"); done \
      < <(find "fuzz/regressions/$h" -type f ! -name '.*' -print0 | sort -z)
  fi
  local replay_bad=0
  if ((${#regressions[@]})); then
    if ! "$fuzzer" "${COMMON[@]}" "${regressions[@]}" >"$log.replay" 2>&1; then
      replay_bad=1
      grep -E 'ERROR|zoltapi fuzz|SUMMARY' "$log.replay" | head -n 5
    fi
  fi
  echo "    ${#regressions[@]} replayed, $((replay_bad)) failed"

  echo "=== $h: fuzzing for ${SECONDS_EACH}s ($FORKS process(es))"
  local before start args status elapsed after found runs corpus
  before=$(find "$findings" -type f | wc -l)
  start=$(date +%s)
  args=("${COMMON[@]}" -max_total_time="$SECONDS_EACH" -artifact_prefix="$findings/")
  ((FORKS > 1)) && args+=(-fork="$FORKS")
  status=0
  "$fuzzer" "${args[@]}" "$work" "fuzz/corpus/$h" >"$log" 2>&1 || status=$?
  elapsed=$(($(date +%s) - start))
  after=$(find "$findings" -type f | wc -l)
  found=$((after - before))
  # The final statistics of a single process, or the last status line of a fork run.
  runs=$(sed -nE 's/^stat::number_of_executed_units: ([0-9]+)/\1/p' "$log" | tail -n 1)
  [[ -n $runs ]] || runs=$(sed -nE 's/^#([0-9]+).*/\1/p' "$log" | tail -n 1)
  runs=${runs:-0}
  if ((status != 0 && found == 0)); then found=1; fi  # a crash before any artifact was written
  found=$((found + replay_bad))
  corpus=$(find "$work" -type f | wc -l)
  echo "    $runs executions in ${elapsed}s, corpus $corpus inputs, findings $found"
  if ((found)); then
    grep -E 'ERROR|zoltapi fuzz|SUMMARY' "$log" | head -n 5
    ls "$findings"
  fi
  echo "$runs $found $elapsed" >"build/fuzz/$h.result"
}

# The harnesses fuzz side by side, each for its own SECONDS with its own corpus and findings:
# the same fuzzing as one after another, in a third of the wall time. Their reports follow in
# the order named.
for h in "${HARNESSES[@]}"; do
  rm -f "build/fuzz/$h.result"
  fuzz_one "$h" >"build/fuzz/$h.report" 2>&1 &
done
wait

total_runs=0 total_findings=0 summary=()
for h in "${HARNESSES[@]}"; do
  cat "build/fuzz/$h.report"
  runs=0 found=1 elapsed=0  # a harness that left no result failed
  [[ -s build/fuzz/$h.result ]] && read -r runs found elapsed <"build/fuzz/$h.result"
  total_runs=$((total_runs + runs)) total_findings=$((total_findings + found))
  summary+=("$h: $runs executions, ${elapsed}s, $found finding(s)")
done

echo
printf 'fuzz.sh: %s\n' "${summary[@]}"
echo "fuzz.sh: $total_runs executions, $total_findings finding(s)"
((total_findings == 0))
