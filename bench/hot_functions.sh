#!/usr/bin/env bash
# The functions zolt's everyday commands run, for the linker to lay out side by side
# (tools/zolt/hot_functions.txt; tools/zolt/CMakeLists.txt says why).
#
#   bash bench/hot_functions.sh [--zolt PATH]
#
# Runs ls, get, rm, info, check, swap and add on a small image under callgrind and writes the
# functions they ran that zolt itself defines, by their linker names. A list
# gone stale (a function renamed or new) costs only the layout of what it misses, never a build.
# Run it again after changes to what those commands run; --zolt measures a built zolt instead of
# building the `release` preset.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
zolt=
while (($#)); do
  case $1 in
    --zolt) zolt=$(realpath "$2"); shift 2 ;;
    -h | --help) awk 'NR > 1 { if (!/^#/) exit; sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "hot_functions.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
command -v valgrind >/dev/null || { echo "hot_functions.sh: needs valgrind (apt-get install valgrind)" >&2; exit 1; }
if [[ -z $zolt ]]; then
  (cd "$root" && cmake --preset release >&2 && cmake --build --preset release -j "${JOBS:-4}" >&2)
  zolt=$root/build/release/tools/zolt/zolt
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c 30720 /dev/urandom >a.bin
head -c 3000 /dev/urandom >b.bin
"$zolt" create d.zimg --preset realistic >/dev/null
"$zolt" --image d.zimg add a.bin b.bin a.bin >/dev/null
cp d.zimg e.zimg
run() {
  local name=$1
  shift
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="cg.$name" "$zolt" "$@" >/dev/null 2>&1
}
run ls --image d.zimg ls
run get --image d.zimg get 0 -o out.bin
run rm --image d.zimg rm 2
run info --image d.zimg info
run check --image d.zimg check
run swap --image d.zimg swap 0 1
run add --image e.zimg add a.bin b.bin
nm --defined-only "$zolt" | awk 'NF == 3 { print $3 }' | sort -u >defined
# callgrind names a function at its first mention in a file, "fn=(id) name", and by id after.
# In the order met, the commonest commands first: in name order `ls` maps 0.4 MB more. (The
# order within one profile is callgrind's and differs from run to run; the layout does not
# measurably.)
cat cg.ls cg.get cg.rm cg.info cg.check cg.swap cg.add | sed -n 's/^c\{0,1\}fn=([0-9]*) //p' | awk '!seen[$0]++' |
  grep -Fxf defined >hot || true
[[ -s hot ]] || { echo "hot_functions.sh: no function of $zolt found in the profiles" >&2; exit 1; }
cp hot "$root/tools/zolt/hot_functions.txt"
echo "hot_functions.sh: $(wc -l <hot) functions in tools/zolt/hot_functions.txt" >&2
