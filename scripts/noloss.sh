#!/usr/bin/env bash
# Regenerates the "zolt never loses a file" figures of docs/RELIABILITY.md: builds zolt and its
# no-loss tests (the linux preset), runs their long sweeps with the figures switched on, then
# Ctrl-C in a real terminal (tmux) during commits, and prints the report as Markdown. Exits
# non-zero when any run lost a file; the test output is then printed whole.
#
#   bash scripts/noloss.sh            (TMUX_RUNS=N for more or fewer Ctrl-C runs, default 10)
#
# The sweeps are those of tests/zolt/noloss_test.cpp (with the journal's: every byte of one
# journal flipped, every length cut, the library beside zolt), reconnect_test.cpp and
# guarded_commit_test.cpp, of the real Linux host on umockdev (tests/linux), which CTest runs in
# short form on every build, and two cases of the real-kernel job (tests/kernel) when the guest
# kernel is there.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

JOBS=$(nproc 2>/dev/null || echo 2)
((JOBS > 6)) && JOBS=6
log=$(mktemp)
work=$(mktemp -d)
trap 'rm -f "$log"; tmux kill-server -L "zolt-noloss-$$" 2>/dev/null || true; rm -rf "$work"' EXIT

bash scripts/setup.sh build >/dev/null
{ cmake --preset linux && cmake --build --preset linux -j "$JOBS" --target zolt zolt_noloss_tests zolt_reconnect_tests zolt_fault_inject zolt_library_add \
    linux_host_tests zolt_device_tests hxbridge zoltapi zoltemu; } >"$log" 2>&1 ||
  { cat "$log"; exit 1; }
build=build/linux
zolt=$PWD/$build/tools/zolt/zolt

export ZOLT_NOLOSS_REPORT=1
lines=()
for test in zolt_noloss_tests zolt_reconnect_tests; do
  if ! "$build/tests/zolt/$test" >"$log" 2>&1; then
    cat "$log"
    echo "noloss.sh: $test failed" >&2
    exit 1
  fi
  while IFS= read -r line; do lines+=("$line"); done < <(sed -n 's/^\[ sweep *\] //p' "$log")
done

# The real device on the real Linux host, against umockdev's fake SCSI generic node (as an
# ordinary user, as CTest runs them).
if ! ctest --preset linux -R '^linux\.(host|zolt)$' -V >"$log" 2>&1; then
  cat "$log"
  echo "noloss.sh: the real Linux host's tests failed" >&2
  exit 1
fi
while IFS= read -r line; do lines+=("$line"); done < <(sed -n 's/^[0-9]*: \[ sweep *\] //p' "$log")

# The real kernel under QEMU (tests/kernel): the device gone for good in a commit and resumed in
# a later run, and rounds of two zolt at once on one sg node (umockdev's nodes are sockets, a new
# one at every open, which no lock spans). Needs the guest kernel that scripts/setup.sh kernel
# fetches, and the release preset's zolt.
if [[ -e build/kernel/current/.complete ]]; then
  { cmake --preset release && cmake --build --preset release -j "$JOBS" --target zolt hxbridge &&
    cmake --build --preset linux -j "$JOBS" --target zolt_gadget; } >"$log" 2>&1 || { cat "$log"; exit 1; }
  if ! ctest --preset kernel -j 2 -R '^kernel\.(unplug-never|two-runs)$' -V >"$log" 2>&1; then
    cat "$log"
    echo "noloss.sh: the real kernel's cases failed" >&2
    exit 1
  fi
  while IFS= read -r line; do lines+=("$line"); done < <(sed -n 's/^[0-9]*: \[ sweep *\] //p' "$log")
else
  lines+=("the real kernel's sweeps (the device gone for good then resumed, two zolt at once): not run, no guest kernel in build/kernel/current (bash scripts/setup.sh kernel)")
fi

# Ctrl-C typed into a terminal while zolt commits a 6 MiB file to an 8 MiB image. The image's
# writes each wait 3 ms, as on a slow disk: the commit itself takes a few tens of milliseconds,
# less than a keypress takes to reach it through tmux.
runs=${TMUX_RUNS:-10}
slow="LD_PRELOAD=$PWD/$build/tests/zolt/libzolt_fault_inject.so ZOLT_FAULT_DIR=$work ZOLT_FAULT_DELAY_US=3000"
socket="zolt-noloss-$$"
head -c $((6 * 1024 * 1024)) /dev/urandom >"$work/big"
noticed=0 kept=0 status_0=0
for ((i = 0; i < runs; i++)); do
  "$zolt" create "$work/dev.img" --preset realistic --force >/dev/null
  rm -f "$work/status"
  # The shell around zolt catches the Ctrl-C (zolt starts with it at its default) and goes on
  # to record how zolt ended.
  tmux -L "$socket" new-session -d -x 200 -y 20 -s run \
    "bash -c \"trap : INT; env $slow '$zolt' --image '$work/dev.img' add '$work/big'; echo \\\$? >'$work/status'; sleep 60\""
  for ((t = 0; t < 400; t++)); do
    tmux -L "$socket" capture-pane -p -t run | grep -q 'writing \[' && break
    sleep 0.01
  done
  tmux -L "$socket" send-keys -t run C-c
  for ((t = 0; t < 600; t++)); do
    [[ -s $work/status ]] && break
    sleep 0.05
  done
  screen=$(tmux -L "$socket" capture-pane -p -t run 2>/dev/null || true)
  tmux -L "$socket" kill-session -t run 2>/dev/null || true
  grep -q 'do not unplug the device; press Ctrl-C again to abort anyway' <<<"$screen" && noticed=$((noticed + 1))
  # The change is on the device: a success that says it was interrupted.
  [[ $(cat "$work/status" 2>/dev/null) == 0 ]] && grep -q 'warning: interrupted (signal 2) during the commit, which completed' <<<"$screen" &&
    status_0=$((status_0 + 1))
  if [[ $("$zolt" --image "$work/dev.img" ls --json) == "[{\"number\":0,\"size\":$((6 * 1024 * 1024))}]" ]] &&
     "$zolt" --image "$work/dev.img" get 0 | cmp -s - "$work/big"; then
    kept=$((kept + 1))
  fi
done
lines+=("Ctrl-C in tmux during the commit of a 6 MiB add: $runs runs; the notice shown $noticed, the file whole afterwards $kept, ended as a success that says it was interrupted (status 0) $status_0, lost $((runs - kept))")

echo "### No-loss figures at $(git rev-parse --short HEAD 2>/dev/null || echo '(no git)'), $(date -u +%Y-%m-%d)"
echo
for line in "${lines[@]}"; do echo "- $line"; done
((kept == runs))
