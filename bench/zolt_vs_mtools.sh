#!/usr/bin/env bash
# zolt as a user runs it, side by side with mtools on a FAT image of the same size and cluster
# size, the write rows again without zolt's flushes (what its durability costs), then the cost of
# zolt's commands against the size of the flash.
#
#   bash bench/zolt_vs_mtools.sh [--runs N] [--no-sweep] [--sweep-largest] [--zolt PATH] [DIR]
#
#   DIR              where the images, inputs and raw results go (default: build/bench-zolt)
#   --runs N         timed runs per command (default 10; the sweep's largest image: 3)
#   --no-sweep       the side-by-side table only
#   --sweep-largest  the sweep also on the largest image `zolt create` accepts (4 GiB of flash:
#                    it needs 9 GiB of disk and, today, about 4.2 GB of memory per run)
#   --zolt PATH      measure this zolt instead of building the `release` preset
#
# Wall time: the median of N runs (hyperfine, 2 warm-up runs, the image put back before every run
# of a command that changes it and flushed to disk, outside the time). Peak memory: the median
# maximum resident set size of 3 runs (GNU time). BENCH_CPU=N pins every run to CPU N. Tables go
# to stdout (Markdown); hyperfine's CSV files and the memory figures stay in DIR.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

runs=10 sweep=1 largest=0 zolt= work=
while (($#)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --no-sweep) sweep=0; shift ;;
    --sweep-largest) largest=1; shift ;;
    --zolt) zolt=$(realpath "$2"); shift 2 ;;
    -h | --help) awk 'NR > 1 { if (!/^#/) exit; sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"; exit 0 ;;
    -*) echo "zolt_vs_mtools.sh: unknown option $1" >&2; exit 2 ;;
    *) work=$1; shift ;;
  esac
done

bash "$root/scripts/setup.sh" build bench >&2
if [[ -z $zolt ]]; then
  (cd "$root" && cmake --preset release --log-level=WARNING >/dev/null &&
    cmake --build --preset release -j "${BENCH_JOBS:-4}" >&2)
  zolt=$root/build/release/tools/zolt/zolt
fi
work=${work:-$root/build/bench-zolt}
rm -rf "$work"
mkdir -p "$work/in"
work=$(realpath "$work")
cd "$work"

pin=()
if [[ -n ${BENCH_CPU:-} ]] && command -v taskset >/dev/null; then pin=(taskset -c "$BENCH_CPU"); fi
export MTOOLS_SKIP_CHECK=1

# --- inputs and images -------------------------------------------------------------------------
small=()
for i in $(seq -w 1 100); do
  head -c 30720 /dev/urandom >"in/f$i.bin"
  small+=("in/f$i.bin")
done
head -c 8000000 /dev/urandom >in/big.bin

"$zolt" create empty.zimg --preset realistic >/dev/null
mkfs.fat -C -s 8 -S 512 empty.fat 8192 >/dev/null
cp empty.zimg full.zimg
"$zolt" --image full.zimg add "${small[@]}" >/dev/null
cp empty.fat full.fat
mcopy -i full.fat "${small[@]}" ::

# The median of a hyperfine CSV's one result, in milliseconds.
median_ms() { awk -F, 'NR == 2 { printf "%.2f", $4 * 1000 }' "$1"; }

# time NAME PREPARE COMMAND...: hyperfine's median, in ms.
time_cmd() {
  local name=$1 prepare=$2
  shift 2
  local args=(--style none --warmup 2 --runs "$runs" --export-csv "$name.csv" -N)
  [[ -n $prepare ]] && args+=(--prepare "$prepare")
  hyperfine "${args[@]}" -- "$(printf '%q ' "${pin[@]}" "$@")" >/dev/null 2>>hyperfine.log
  median_ms "$name.csv"
}

# peak NAME PREPARE COMMAND...: the median of 3 runs' maximum resident set size, in MB.
peak_cmd() {
  local name=$1 prepare=$2
  shift 2
  : >"$name.rss"
  for _ in 1 2 3; do
    [[ -n $prepare ]] && bash -c "$prepare"
    /usr/bin/time -f %M -a -o "$name.rss" "${pin[@]}" "$@" >/dev/null
  done
  sort -n "$name.rss" | sed -n 2p | awk '{ printf "%.1f", $1 / 1024 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

row() {  # row WORK NAME ZOLT_PREPARE MTOOLS_PREPARE -- ZOLT... -- MTOOLS...
  local what=$1 name=$2 zprep=$3 mprep=$4
  shift 5
  local z=() m=()
  while [[ $1 != -- ]]; do z+=("$1"); shift; done
  shift
  m=("$@")
  local zt mt zm mm
  zt=$(time_cmd "$name.zolt" "$zprep" "${z[@]}")
  mt=$(time_cmd "$name.mtools" "$mprep" "${m[@]}")
  zm=$(peak_cmd "$name.zolt" "$zprep" "${z[@]}")
  mm=$(peak_cmd "$name.mtools" "$mprep" "${m[@]}")
  printf '| %s | %s ms | %s ms | %s | %s MB / %s MB |\n' "$what" "$zt" "$mt" "$(ratio "$zt" "$mt")" "$zm" "$mm"
}

echo "## zolt beside mtools: 8 MiB, 4 KiB clusters ($runs runs a command)"
echo
echo "| work | zolt | mtools | zolt / mtools (median wall time) | peak memory zolt / mtools |"
echo "|---|---:|---:|---:|---:|"
# A copy made for a run is flushed before it, as an image a user keeps is at rest: zolt's commit
# flushes the image, which would otherwise write the whole copy's pages for cp.
at_rest() { printf "bash -c 'cp %s %s && sync %s'" "$1" "$2" "$2"; }
row "add 100 files of 30 KiB in one run" add100 "$(at_rest empty.zimg t.zimg)" "$(at_rest empty.fat t.fat)" -- \
  "$zolt" --image t.zimg add "${small[@]}" -- mcopy -i t.fat "${small[@]}" ::
row '`ls` vs `mdir`, 100 files' ls100 "" "" -- "$zolt" --image full.zimg ls -- mdir -i full.fat ::
row '`get` one file vs `mcopy`' get1 "" "" -- "$zolt" --image full.zimg get 49 -o out.bin -- \
  mcopy -n -i full.fat ::f050.bin out.bin
row '`rm` one file vs `mdel`' rm1 "$(at_rest full.zimg t.zimg)" "$(at_rest full.fat t.fat)" -- \
  "$zolt" --image t.zimg rm 49 -- mdel -i t.fat ::f050.bin
row "add one 8 MB file" add8m "$(at_rest empty.zimg t.zimg)" "$(at_rest empty.fat t.fat)" -- \
  "$zolt" --image t.zimg add in/big.bin -- mcopy -i t.fat in/big.bin ::

# What zolt's durability costs: the write rows again with every fsync and fdatasync a no-op
# (eatmydata). mtools flushes nothing; zolt flushes its journal before it touches the image, the
# image before it deletes the journal, and the directory after each step, so that a power cut
# leaves the old or the new files. These runs are for the figure only: they guarantee nothing.
echo
echo "## What the flushes cost: the write rows with fsync and fdatasync taken out (eatmydata)"
echo
echo "| work | zolt | zolt, no flushes | mtools | no flushes / mtools |"
echo "|---|---:|---:|---:|---:|"
eatmydata=$(dpkg -L libeatmydata1 | grep -m1 '/libeatmydata\.so\.1$')
flushless() {  # flushless WORK NAME PREPARE -- ZOLT...
  local what=$1 name=$2 prep=$3
  shift 4
  local nt
  # The preload goes to hyperfine itself, which passes it on: the eatmydata wrapper script
  # would add a shell's start to every run.
  nt=$(LD_PRELOAD=$eatmydata time_cmd "$name.noflush" "$prep" "$@")
  printf '| %s | %s ms | %s ms | %s ms | %s |\n' "$what" "$(median_ms "$name.zolt.csv")" "$nt" \
    "$(median_ms "$name.mtools.csv")" "$(ratio "$nt" "$(median_ms "$name.mtools.csv")")"
}
flushless "add 100 files of 30 KiB in one run" add100 "$(at_rest empty.zimg t.zimg)" -- \
  "$zolt" --image t.zimg add "${small[@]}"
flushless '`rm` one file' rm1 "$(at_rest full.zimg t.zimg)" -- "$zolt" --image t.zimg rm 49
flushless "add one 8 MB file" add8m "$(at_rest empty.zimg t.zimg)" -- "$zolt" --image t.zimg add in/big.bin

((sweep)) || exit 0

# --- the flash-size sweep ----------------------------------------------------------------------
declare -A geometry=(
  [128KiB]="--preset small"
  [8MiB]="--preset realistic"
  # 65,535 units of 64 KiB; 32 KiB clusters keep the table area inside unit 0.
  [4GiB]="--unit-kb 64 --units 65535 --cluster-size 32768 --clusters 30000 --table-entries 512 --first-data-cluster 2"
)
sizes=(128KiB 8MiB)
((largest)) && sizes+=(4GiB)

echo
echo "## zolt against the size of the flash: 10 files of 3,000 bytes on the image"
echo
echo "| flash | \`ls\` | \`info\` | \`get\` (3,000 bytes) | \`rm\` | peak memory ls / info / get / rm |"
echo "|---|---:|---:|---:|---:|---:|"
for size in "${sizes[@]}"; do
  # shellcheck disable=SC2086 # the geometry is a list of options
  "$zolt" create "sweep-$size.zimg" ${geometry[$size]} >/dev/null
  ten=()
  for f in "${small[@]:0:10}"; do
    head -c 3000 "$f" >"$f.3k"
    ten+=("$f.3k")
  done
  "$zolt" --image "sweep-$size.zimg" add "${ten[@]}" >/dev/null
  keep=$runs
  [[ $size == 4GiB ]] && runs=3
  img=sweep-$size.zimg
  lt=$(time_cmd "ls.$size" "" "$zolt" --image "$img" ls)
  it=$(time_cmd "info.$size" "" "$zolt" --image "$img" info)
  gt=$(time_cmd "get.$size" "" "$zolt" --image "$img" get 4 -o out.bin)
  # `rm` rewrites the table unit alone, which lies in the image's first 2 MiB: putting those back
  # before each run keeps a copy of the whole image (4 GiB at the largest) out of the figure.
  # The check after the runs shows that nothing behind them changed.
  cp "$img" "$img.keep"
  cp "$img" t.zimg
  sync t.zimg
  head_back=$(printf "bash -c 'dd if=%s of=t.zimg bs=1M count=2 conv=notrunc status=none && sync t.zimg'" "$img.keep")
  rt=$(time_cmd "rm.$size" "$head_back" "$zolt" --image t.zimg rm 4)
  lm=$(peak_cmd "ls.$size" "" "$zolt" --image "$img" ls)
  im=$(peak_cmd "info.$size" "" "$zolt" --image "$img" info)
  gm=$(peak_cmd "get.$size" "" "$zolt" --image "$img" get 4 -o out.bin)
  rm_=$(peak_cmd "rm.$size" "$head_back" "$zolt" --image t.zimg rm 4)
  bash -c "$head_back"
  if ! cmp -s t.zimg "$img.keep"; then
    echo "zolt_vs_mtools.sh: rm changed the image behind its first 2 MiB; the rm row is not valid" >&2
    exit 1
  fi
  runs=$keep
  printf '| %s | %s ms | %s ms | %s ms | %s ms | %s / %s / %s / %s MB |\n' "${size%?iB} ${size: -3}" "$lt" "$it" "$gt" "$rt" "$lm" "$im" "$gm" "$rm_"
  rm -f "$img" "$img.keep" t.zimg
done
