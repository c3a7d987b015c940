#!/usr/bin/env bash
# The main job: build zolt as users run it (optimised: the `release` preset, build/release) and
# run it on an emulated device, as a user would on the real one.
# It makes a fresh device image, adds four files, lists them with their kinds, reads one back
# and compares it with the original, deletes one, swaps two, checks the tables and lists again;
# then backs the device up, moves a file to the front, clears the device and restores the backup.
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

# A short text, bytes that span clusters, and two pictures: a 100 x 60 BMP of random pixels and
# a 1 x 1 GIF.
printf 'Hello from the host.\n' >"$work/hello.txt"
head -c 3000 /dev/urandom >"$work/noise.bin"
{
  # BITMAPFILEHEADER (18054 bytes, pixels at 54), BITMAPINFOHEADER (100 x 60, 24 bits per pixel).
  printf 'BM\x86\x46\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00'
  printf '\x28\x00\x00\x00\x64\x00\x00\x00\x3c\x00\x00\x00\x01\x00\x18\x00'
  printf '\x00\x00\x00\x00\x50\x46\x00\x00\x13\x0b\x00\x00\x13\x0b\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
  head -c 18000 /dev/urandom
} >"$work/picture.bmp"
printf 'GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;' >"$work/dot.gif"

step() { printf '\n$ zolt %s\n' "$*"; "$zolt" "$@"; }

step create "$ZOLT_IMAGE" --preset small --force
step add "$work/hello.txt" "$work/noise.bin" "$work/picture.bmp" "$work/dot.gif"
step ls --kinds
step get 1 -o "$work/noise.out"
cmp "$work/noise.bin" "$work/noise.out"
echo "file 1 reads back identical to $work/noise.bin"
step rm 0
step swap 0 1
step check
step ls --kinds --json
step info
# Whole-device work: a backup with its manifest, a file put at the front in one commit, then
# everything gone and put back as the backup has it.
rm -rf "$work/backup"
step add "$work/hello.txt"
step backup "$work/backup"
cat "$work/backup/manifest.json"
step move 2 0
step ls --kinds
step clear --yes
step restore "$work/backup" --yes
step ls --kinds
