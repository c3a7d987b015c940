#!/usr/bin/env bash
# zolt.exe under Wine, on the emulated device behind hxbridge.dll: the real zoltapi.dll on the
# bulk transport (the program runs as on Windows 98), with zolt's own hidden viewer window
# receiving the trace.
#
#   wine.sh WORK LINUX_ZOLT SAMPLES
#
# WORK is the Windows side of the build tree (tests/wine/wine.sh): its fixtures have cross-built
# zolt.exe, zoltapi.dll and the bridge into WORK/run/zolt, made the Wine prefix and started the
# display. This runs an editing session there; the image the session leaves is then read with
# the Linux zolt, on the pass-through transport. SAMPLES (make_picture_samples) makes the pictures
# whose contact sheets zolt.exe and the Linux zolt must draw alike. Exits 77 (CTest: skipped)
# when a tool is missing.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../wine/lib.sh"

# ---------------------------------------------------------------------------------------------
# The session.

checks=0 failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  checks=$((checks + 1))
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}

# zolt.exe with its console output as Unix text: the C runtime writes \r\n in text mode.
z() { wine zolt.exe "$@" </dev/null 2>"$WORK/run/zolt/stderr.txt" | tr -d '\r'; return "${PIPESTATUS[0]}"; }

bulk_inquiry() { grep -qxF "ZOLT1_Inquiry()..." <<<"$1" && ! grep -qF "ZOLT1_Inquiry success." <<<"$1"; }

# Pictures: zolt.exe's contact sheet of every format it decodes, tile by tile as the Linux zolt
# draws it with the system's decoders; WebP, which this build does not decode, a crossed tile
# with its reason; add --fit made for the panel. The Linux zolt runs without a catalogue of
# names, as zolt.exe has none: the two sheets are laid out alike.
pictures() {
  local linux_zolt=$1 samples=$2 out
  local lz=(env XDG_DATA_HOME=/dev/null/zolt-tests "$linux_zolt" --image hxbridge.img)
  rm -rf pics && mkdir pics
  "$samples" pics 120
  "${lz[@]}" clear --yes >/dev/null
  "${lz[@]}" add pics/*.jpg pics/*.png pics/*.gif pics/*.bmp >/dev/null
  rm -f win-sheet.png linux-sheet.png
  z ls --preview win-sheet.png >/dev/null || true
  check "zolt.exe draws a contact sheet of every picture" grep -q 'contact sheet of 10 pictures written to win-sheet.png' \
    <(tr -d '\r' <stderr.txt)
  "${lz[@]}" ls --preview linux-sheet.png >/dev/null 2>&1
  check "... tile for tile as the Linux zolt does" python3 "$(dirname "${BASH_SOURCE[0]}")/compare_sheets.py" \
    win-sheet.png linux-sheet.png
  "${lz[@]}" add pics/lossy.webp >/dev/null
  z ls --preview win-sheet.png >/dev/null || true
  check "... a WebP crossed, the legend saying why" grep -q '(1 not drawn; its legend says why)' <(tr -d '\r' <stderr.txt)
  z add --fit=cover pics/turned.jpg >/dev/null || true
  out=$("${lz[@]}" ls --kinds) || true
  check "add --fit in zolt.exe: a baseline JPEG within the panel, upright" \
    grep -qE '^   11 +[0-9]+ +[0-9.]+ (B|KiB)  JPEG 90x120 \(fits the panel\)$' <<<"$out"
}

session() {  # session LINUX_ZOLT SAMPLES
  local linux_zolt=$1
  cd "$WORK/run/zolt"
  rm -f hxbridge.img ./*.out
  printf 'Hello from zolt.exe\r\n' >hello.txt
  head -c 5000 /dev/urandom >noise.bin
  : >empty.bin

  # The help offers only what this build does: no emulated images; contact sheets, since its
  # pictures are decoded with stb.
  local help
  help=$(z help) || true
  check "help lists the commands" grep -q '^  restore ' <<<"$help"
  check "... without create or --image" eval '! grep -qE "^  create |--image" <<<"$help"'
  help=$(z help ls) || true
  check "help ls lists --kinds and --preview" eval 'grep -q -- --kinds <<<"$help" && grep -q -- --preview <<<"$help"'
  help=$(z help backup) || true
  check "help backup has --contact-sheet" eval 'grep -q -- --contact-sheet <<<"$help"'
  local refused=0
  z create hxbridge.img >/dev/null || refused=$?
  check "create is no command here (usage error)" test "$refused" -eq 2 -a ! -e hxbridge.img

  # hxbridge.dll finds its device in hxbridge.img beside it; the Linux zolt makes it.
  check "the Linux zolt makes the bridge's image" "$linux_zolt" create hxbridge.img
  local out
  out=$(z add hello.txt noise.bin empty.bin) || true
  check "add reports the files and the units written" grep -q '^added 3 files (5021 bytes) as files 0 to 2; 2 erase units written$' <<<"$out"
  out=$(z ls --json) || true
  check "ls --json lists the three" test "$out" = '[{"number":0,"size":21},{"number":1,"size":5000},{"number":2,"size":0}]'
  z get 1 -o noise.out >/dev/null || true
  check "get -o reads a file back" cmp -s noise.bin noise.out
  wine zolt.exe get 0 </dev/null >hello.out 2>/dev/null || true
  check "get to standard output keeps the bytes (no newline translation)" cmp -s hello.txt hello.out

  cp hxbridge.img before.out
  local status=0
  z get 7 >/dev/null || status=$?
  check "a file number that names no file fails with one line" test "$status" -eq 1 -a "$(cat stderr.txt | tr -d '\r')" = \
    "zolt: no file 7: the device holds 3 files (0 to 2)"
  check "... and leaves the image as it was" cmp -s before.out hxbridge.img

  z rm 0 >/dev/null || true
  z swap 0 1 >/dev/null || true
  out=$(z ls --json) || true
  check "rm and swap leave [empty, noise]" test "$out" = '[{"number":0,"size":0},{"number":1,"size":5000}]'

  z --trace info >/dev/null || true
  local trace
  trace=$(tr -d '\r' <stderr.txt)
  check "--trace shows the mount the hidden viewer window received" grep -qx ">>>'ZOLT1_Detect'>>>" <<<"$trace"
  # On the bulk transport a successful inquiry traces its opening line and no success line.
  check "... over the bulk transport" bulk_inquiry "$trace"

  z clock --set "2009-03-21 14:05:00" >/dev/null || true
  check "clock reaches the device" test "$(od -An -tx1 -j56 -N8 hxbridge.img | tr -d ' \n')" = 140903150e050006

  # What the DLL committed over the bridge reads the same on Linux, over pass-through.
  local windows linux
  windows=$(z ls --json) || true
  linux=$("$linux_zolt" --image hxbridge.img ls --json) || true
  check "the Linux zolt reads the same files from the image" test "$windows" = "$linux"
  "$linux_zolt" --image hxbridge.img get 1 -o linux.out >/dev/null || true
  check "... with the same bytes" cmp -s noise.bin linux.out

  # zolt.exe hashes with the system's CryptoAPI, the Linux zolt with nettle: one manifest.
  rm -rf wbackup lbackup
  z backup wbackup >/dev/null || true
  "$linux_zolt" --image hxbridge.img backup lbackup >/dev/null || true
  check "backup writes the manifest the Linux zolt writes" cmp -s wbackup/manifest.json lbackup/manifest.json
  z rm 0 >/dev/null || true
  z restore wbackup --yes >/dev/null || true
  out=$(z ls --json) || true
  check "... and restore puts that set back" test "$out" = "$windows"

  # One zolt at a time on the machine: a run held up writing a file to a pipe nobody reads yet
  # keeps the device, and the next one gives up after its wait, naming the holder. Both run
  # without the display: with one, the second's library would send its first trace line, as it
  # loads, to the first run's viewer window, which a run blocked in a write does not serve.
  head -c 80000 /dev/urandom >held.bin
  z add held.bin >/dev/null || true
  rm -f started.out
  local display=$DISPLAY
  unset DISPLAY
  wine zolt.exe get 2 </dev/null 2>/dev/null | { head -c 1 >started.out; sleep 9; cat >/dev/null; } &
  local holder=$! waited=0 tries
  for ((tries = 0; tries < 300; tries++)); do
    [[ -s started.out ]] && break
    sleep 0.1
  done
  z ls >/dev/null || waited=$?
  check "a second zolt.exe waits, then names the one holding the device" test "$waited" -eq 1 -a -n \
    "$(tr -d '\r' <stderr.txt | grep -x 'zolt: the USB display device is in use by process [0-9]* (zolt); try again when it has finished')"
  wait "$holder" || true
  export DISPLAY=$display
  out=$(z ls) || true
  check "... and the device is free once it has finished" grep -q '^    2      80000 ' <<<"$out"

  pictures "$linux_zolt" "$2"

  echo "zolt.exe under Wine: $checks checks, $failures failures"
  ((failures == 0))
}

[[ $# -eq 3 ]] || die "usage: $0 WORK LINUX_ZOLT SAMPLES"
need wine
WORK=$(cd "$1" && pwd)
LINUX_ZOLT=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
[[ -x $WORK/run/zolt/zolt.exe ]] || die "$WORK/run/zolt/zolt.exe is missing: the windows_build fixture has not run"
wine_env
use_display
session "$LINUX_ZOLT" "$(cd "$(dirname "$3")" && pwd)/$(basename "$3")"
