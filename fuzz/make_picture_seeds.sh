#!/usr/bin/env bash
# Writes the picture harness's seed corpus into fuzz/corpus/picture/: every sample picture the
# tests make (each format and variant, 16 pixels wide), each behind the option bytes that send
# it down the decode, the tile-sized decode, the contain fit and the cover fit (see
# fuzz/picture_harness.cpp for the layout).
#
#   bash fuzz/make_picture_seeds.sh [BUILD_DIR]   BUILD_DIR: a build with the tests (build/linux)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/linux}
cmake --build "$build" --target zolt_picture_samples_tool >/dev/null
samples=$(mktemp -d)
trap 'rm -rf "$samples"' EXIT
"$build/tests/picture/make_picture_samples" "$samples" 16
out=fuzz/corpus/picture
rm -rf "$out"
mkdir -p "$out"
for file in "$samples"/*; do
  name=$(basename "$file")
  for option in 00:decode 04:tile 01:contain 03:cover; do
    { printf "\\x${option%%:*}"; cat "$file"; } >"$out/${option#*:}-$name"
  done
done
echo "make_picture_seeds.sh: $(find "$out" -type f | wc -l) seeds in $out"
