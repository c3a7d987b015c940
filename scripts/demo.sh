#!/usr/bin/env bash
# The main job: build zolt as users run it (optimised: the `release` preset, build/release) and
# run it on an emulated device, as a user would on the real one.
# It makes a fresh device image, adds three files, lists them, reads one back and compares it
# with the original, deletes one, swaps the other two and lists again.
#
#   bash scripts/demo.sh [DIR]     work in DIR (default: build/demo), replacing its image
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh build
cmake --preset release --log-level=WARNING >/dev/null
cmake --build --preset release

work=${1:-build/demo}
mkdir -p "$work"
zolt=$PWD/build/release/tools/zolt/zolt
export ZOLT_IMAGE=$work/device.img

# Three files of different sizes: a short text, one that spans clusters, and a picture-sized one.
printf 'Hello from the host.\n' >"$work/hello.txt"
head -c 3000 /dev/urandom >"$work/noise.bin"
head -c 40000 /dev/urandom >"$work/picture.bin"

step() { printf '\n$ zolt %s\n' "$*"; "$zolt" "$@"; }

step create "$ZOLT_IMAGE" --preset small --force
step add "$work/hello.txt" "$work/noise.bin" "$work/picture.bin"
step ls
step get 1 -o "$work/noise.out"
cmp "$work/noise.bin" "$work/noise.out"
echo "file 1 reads back identical to $work/noise.bin"
step rm 0
step swap 0 1
step ls
step info
