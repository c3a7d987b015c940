#!/usr/bin/env bash
# The usage notes' Python and C# declarations and examples, run against libzoltapi.so on an
# emulated device; and C programs (the usage notes' C example, linked; a program that loads and
# unloads the library with dlopen), each of which must leave one file of 42 bytes.
#
#   run.sh python|csharp WORK LIBRARY ZOLT
#   run.sh c WORK LIBRARY ZOLT PROGRAM       PROGRAM is run with LIBRARY as its argument
#
# WORK/LANGUAGE becomes an application's folder: the program, the declarations taken from
# docs/snippets (the very files spliced into docs/USAGE.md), and zoltapi.dll, which here is
# libzoltapi.so under the DLL's name. The device is a new image, attached through
# ZOLT_EMULATED_IMAGE; the program adds three files, reads them back, swaps, deletes, updates
# and sets the clock. Afterwards zolt, a separate process, must find exactly that on the image.
# Exits 77 (CTest: skipped) when the language's tools are missing.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
SNIPPETS=$ROOT/docs/snippets
[[ $# -eq 4 || ($# -eq 5 && $1 == c) ]] || { echo "usage: $0 python|csharp|c WORK LIBRARY ZOLT [PROGRAM]" >&2; exit 2; }
language=$1 library=$(realpath "$3") zolt=$(realpath "$4")
work=$2/$language${5:+-$(basename "$5")}

fail() { echo "FAIL: $*"; exit 1; }

# Debian's own, whatever else the PATH may offer first.
python=/usr/bin/python3
case $language in
  python) [[ -x $python ]] || { echo "SKIPPED: /usr/bin/python3 not found (bash scripts/setup.sh usage)"; exit 77; } ;;
  csharp)
    for tool in mcs mono; do
      command -v $tool >/dev/null 2>&1 || { echo "SKIPPED: $tool not found (bash scripts/setup.sh usage)"; exit 77; }
    done ;;
  c) ;;
  *) echo "run.sh: unknown language $language" >&2; exit 2 ;;
esac

rm -rf "$work"
mkdir -p "$work"
cd "$work"
ln -s "$library" zoltapi.dll
"$zolt" create device.img --preset small >/dev/null
panel=$("$zolt" --image device.img info | awk '$1 == "panel" { print $2, $4 }')
# Three files: one of several clusters, an empty one, one of a few bytes.
head -c 1500 /dev/urandom >a.bin
: >b.bin
head -c 7 /dev/urandom >c.bin

# The library's dynamic symbols: its own functions and nothing else (no C++ runtime, no emulator).
others=$(nm -D --defined-only "$library" | awk '$3 !~ /^ZOLT1_/ { print $3 }')
[[ -z $others ]] || fail "libzoltapi.so exports more than its functions: $(wc -l <<<"$others") other symbols"
ZOLTAPI_EXPORTS=$(nm -D --defined-only "$library" | awk '$3 ~ /^ZOLT1_/ { print $3 }' | sort | tr '\n' ' ')
# The device's twelve geometry words, as the image header stores them (big-endian from byte 8).
ZOLTAPI_GEOMETRY=$(od -An -v -tu1 -j8 -N24 device.img | xargs -n2 | awk '{ printf "%s%d", (NR > 1 ? " " : ""), $1 * 256 + $2 }')
ZOLTAPI_VERSION=$(sed -n 's/^#define ZOLTAPI_VERSION_STRING "\(.*\)"$/\1/p' "$ROOT/include/zoltapi.h")
export ZOLTAPI_EXPORTS ZOLTAPI_GEOMETRY ZOLTAPI_VERSION ZOLT_EMULATED_IMAGE=$work/device.img

case $language in
  python)
    cp "$SNIPPETS/zoltapi.py" "$SNIPPETS/example.py" "$ROOT/tests/usage/usage_test.py" .
    program=("$python" -B usage_test.py)
    example=("$python" -B example.py)
    ;;
  csharp)
    cp "$SNIPPETS/Zolt.cs" "$SNIPPETS/Example.cs" "$ROOT/tests/usage/UsageTest.cs" .
    mcs -nologo -warnaserror -out:usage_test.exe Zolt.cs UsageTest.cs
    mcs -nologo -warnaserror -out:example.exe Zolt.cs Example.cs
    program=(mono usage_test.exe)
    example=(mono example.exe)
    ;;
  c)
    status=0
    "$5" "$library" || status=$?
    ((status == 0)) || fail "the C program exited with $status"
    unset ZOLT_EMULATED_IMAGE
    listing=$("$zolt" --image device.img ls --json)
    echo "zolt ls: $listing"
    [[ $listing == '[{"number":0,"size":42}]' ]] || fail "the image does not hold the one file of 42 bytes"
    exit 0
    ;;
esac

status=0
"${program[@]}" a.bin b.bin c.bin $panel || status=$?
((status == 0)) || fail "the $language program exited with $status"

# The example of the usage notes, on the device as the program left it.
output=$("${example[@]}") || fail "the example exited with $?"
echo "example: $output"
grep -qx '2 files, [0-9]* bytes free' <<<"$(head -n 1 <<<"$output")" || fail "the example did not see 2 files"

# An image that cannot be attached: said on standard error, and the example finds no device.
output=$(ZOLT_EMULATED_IMAGE=$work/missing.img "${example[@]}" 2>stderr.txt) || fail "the example exited with $?"
grep -q "ZOLT_EMULATED_IMAGE=$work/missing.img: " stderr.txt || fail "no message for a missing image: $(cat stderr.txt)"
[[ $output == "no device" ]] || fail "with a missing image the example printed '$output'"
echo "missing image: $(cat stderr.txt)"

# What another process finds on the image: the third file, then the first; the clock bytes of
# 21 March 2009, 14:05:00, day 6 (date then time, each low byte first).
unset ZOLT_EMULATED_IMAGE
listing=$("$zolt" --image device.img ls --json)
echo "zolt ls: $listing"
"$zolt" --image device.img get 0 -o got0.bin
"$zolt" --image device.img get 1 -o got1.bin
cmp got0.bin c.bin || fail "file 0 on the image is not the third file"
cmp got1.bin a.bin || fail "file 1 on the image is not the first file"
"$zolt" --image device.img get 2 -o got2.bin 2>/dev/null && fail "the image holds a third file"
clock=$(od -An -tx1 -j56 -N8 device.img | tr -s ' ' | sed 's/^ //')
[[ $clock == "14 09 03 15 0e 05 00 06" ]] || fail "the image's clock bytes are '$clock'"
echo "the image holds what the $language program left: 2 files, the clock set"
