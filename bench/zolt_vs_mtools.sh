#!/usr/bin/env bash
# zolt as a user runs it, side by side with its peers on the same work, then its goals with a
# verdict each, then the cost of zolt's commands against the size of the flash.
#
#   bash bench/zolt_vs_mtools.sh [--runs N] [--no-sweep] [--sweep-largest] [--zolt PATH] [DIR]
#
#   DIR              where the images, inputs and raw results go (default: build/bench-zolt)
#   --runs N         timed runs per command (default 10; the sweep's largest image: 3)
#   --no-sweep       the side-by-side tables and the goals only
#   --sweep-largest  the sweep also on the largest image `zolt create` accepts (4 GiB of flash:
#                    it needs 9 GiB of disk)
#   --zolt PATH      measure this zolt instead of building the `release` preset
#
# The peers, each on the same inputs:
#   mtools           on a dense FAT image (every block allocated, as a kept image is) of the
#                    same size and cluster size; it flushes nothing
#   mtools + fsync   the same, then one fsync of the image from a tiny static helper
#                    (bench/floors.c): durable like zolt, though not atomic
#   SQLite           the files as blobs of one table, journal_mode=DELETE, synchronous=FULL: a
#                    rollback journal made durable, as zolt's is
#   floor            what no tool can avoid: a static program's start, the row's bytes copied,
#                    and for a writing row one fdatasync of them
#
# Wall time: the median of N runs (hyperfine, 2 warm-up runs, the image put back before every run
# of a command that changes it and flushed to disk, outside the time). Flushes: fsync, fdatasync
# and sync_file_range calls of one run (strace -f -c). Peak memory: the median maximum resident
# set size of 3 runs (GNU time). The wire: the device commands and bytes of one zolt run
# (ZOLT_EMU_COMMAND_LOG), priced at full speed (1 MB/s, 1 ms a command) and high speed (35 MB/s,
# 0.125 ms a command); zolt's measured time on the emulated device is all host time.
# BENCH_CPU=N pins every run to CPU N. Tables go to stdout (Markdown); raw results stay in DIR.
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
floors=$work/floors
cc -O2 -static -o "$floors" "$root/bench/floors.c"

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
# Dense, as an image that has been used is: on a sparse one (mkfs.fat -C) mtools would pay for
# the file system's block allocation on every write.
head -c 8388608 /dev/zero >empty.fat
mkfs.fat -s 8 -S 512 empty.fat >/dev/null
sqlite3 empty.db "PRAGMA page_size=4096; CREATE TABLE f(n INTEGER PRIMARY KEY, name TEXT, data BLOB);"
sync empty.zimg empty.fat empty.db

sql_begin="PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"
sql_add100="$sql_begin BEGIN;"
for f in "${small[@]}"; do sql_add100+=" INSERT INTO f(name, data) VALUES ('${f#in/}', readfile('$f'));"; done
sql_add100+=" COMMIT;"
sql_add8m="$sql_begin INSERT INTO f(name, data) VALUES ('big.bin', readfile('in/big.bin'));"

cp empty.zimg full.zimg && "$zolt" --image full.zimg add "${small[@]}" >/dev/null
cp empty.fat full.fat && mcopy -i full.fat "${small[@]}" ::
cp empty.db full.db && sqlite3 full.db "$sql_add100" >/dev/null
cp empty.zimg big.zimg && "$zolt" --image big.zimg add in/big.bin >/dev/null
cp empty.fat big.fat && mcopy -i big.fat in/big.bin ::
cp empty.db big.db && sqlite3 big.db "$sql_add8m" >/dev/null
sync full.zimg full.fat full.db big.zimg big.fat big.db

# --- measuring ---------------------------------------------------------------------------------
# The median of a hyperfine JSON's one result, in milliseconds.
median_ms() { python3 -c 'import json, sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][0]["median"] * 1000))' "$1"; }

# time NAME PREPARE COMMAND...: hyperfine's median, in ms.
time_cmd() {
  local name=$1 prepare=$2
  shift 2
  local args=(--style none --warmup 2 --runs "$runs" --export-json "$name.json" -N)
  [[ -n $prepare ]] && args+=(--prepare "$prepare")
  hyperfine "${args[@]}" -- "$(printf '%q ' "${pin[@]}" "$@")" >/dev/null 2>>hyperfine.log
  median_ms "$name.json"
}

# peak NAME PREPARE COMMAND...: the median of 3 runs' maximum resident set size, in MiB.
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

# flushes NAME PREPARE COMMAND...: the flush calls of one run.
flushes() {
  local name=$1 prepare=$2
  shift 2
  [[ -n $prepare ]] && bash -c "$prepare"
  strace -f -c -e trace=fsync,fdatasync,sync_file_range,syncfs,sync -o "$name.strace" "$@" >/dev/null
  awk '$NF == "total" { print $4; found = 1 } END { if (!found) print 0 }' "$name.strace"
}

# wire NAME PREPARE COMMAND...: "commands bytes" of one zolt run on the emulated device.
wire() {
  local name=$1 prepare=$2
  shift 2
  [[ -n $prepare ]] && bash -c "$prepare"
  rm -f "$name.commands"
  ZOLT_EMU_COMMAND_LOG=$work/$name.commands "$@" >/dev/null
  if [[ -s $name.commands ]]; then
    awk '{ n++; bytes += $NF } END { printf "%d %d", n, bytes }' "$name.commands"
  else
    echo "- -"
  fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == "" || b == "-" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
at_rest() { printf "bash -c 'cp %s %s && sync %s'" "$1" "$2" "$2"; }

declare -A T F M W B K
names=()

# row NAME KIND BYTES LABEL  then the commands as NAME.zolt etc. in the arrays below.
# KIND: read or write. BYTES: what the row moves (the floor copies that much).
row() {
  local name=$1 kind=$2 label=$3 bytes_in=$4
  names+=("$name")
  K[$name]=$kind
  B[$name]=$label
  local -n zc="${name}_zolt" mc="${name}_mtools" sc="${name}_sqlite" fc="${name}_floor"
  local zp=${prep_zolt[$name]:-} mp=${prep_mtools[$name]:-} sp=${prep_sqlite[$name]:-}
  T[$name.zolt]=$(time_cmd "$name.zolt" "$zp" "${zc[@]}")
  T[$name.mtools]=$(time_cmd "$name.mtools" "$mp" "${mc[@]}")
  T[$name.sqlite]=$(time_cmd "$name.sqlite" "$sp" "${sc[@]}")
  T[$name.floor]=$(time_cmd "$name.floor" "" "${fc[@]}")
  F[$name.zolt]=$(flushes "$name.zolt" "$zp" "${zc[@]}")
  F[$name.sqlite]=$(flushes "$name.sqlite" "$sp" "${sc[@]}")
  if [[ $kind == write ]]; then
    local target=${durable_target[$name]}
    local durable=("$floors" then-fsync "$target" -- "${mc[@]}")
    T[$name.durable]=$(time_cmd "$name.durable" "$mp" "${durable[@]}")
    F[$name.durable]=$(flushes "$name.durable" "$mp" "${durable[@]}")
  fi
  M[$name.zolt]=$(peak_cmd "$name.zolt" "$zp" "${zc[@]}")
  M[$name.bytes]=$bytes_in
  W[$name]=$(wire "$name.zolt" "$zp" "${zc[@]}")
}

declare -A prep_zolt prep_mtools prep_sqlite durable_target

add100_zolt=("$zolt" --image t.zimg add "${small[@]}")
add100_mtools=(mcopy -i t.fat "${small[@]}" ::)
add100_sqlite=(sqlite3 t.db "$sql_add100")
add100_floor=("$floors" copy --sync out.bin "${small[@]}")
prep_zolt[add100]=$(at_rest empty.zimg t.zimg)
prep_mtools[add100]=$(at_rest empty.fat t.fat)
prep_sqlite[add100]=$(at_rest empty.db t.db)
durable_target[add100]=t.fat

ls100_zolt=("$zolt" --image full.zimg ls)
ls100_mtools=(mdir -i full.fat ::)
ls100_sqlite=(sqlite3 full.db "SELECT n, name, length(data) FROM f ORDER BY n")
ls100_floor=("$floors" start)

get1_zolt=("$zolt" --image full.zimg get 49 -o out.bin)
get1_mtools=(mcopy -n -i full.fat ::f050.bin out.bin)
get1_sqlite=(sqlite3 full.db "SELECT writefile('out.bin', data) FROM f WHERE n = 50")
get1_floor=("$floors" copy out.bin in/f050.bin)

rm1_zolt=("$zolt" --image t.zimg rm 49)
rm1_mtools=(mdel -i t.fat ::f050.bin)
rm1_sqlite=(sqlite3 t.db "$sql_begin DELETE FROM f WHERE n = 50;")
rm1_floor=("$floors" copy --sync out.bin)
prep_zolt[rm1]=$(at_rest full.zimg t.zimg)
prep_mtools[rm1]=$(at_rest full.fat t.fat)
prep_sqlite[rm1]=$(at_rest full.db t.db)
durable_target[rm1]=t.fat

add8m_zolt=("$zolt" --image t.zimg add in/big.bin)
add8m_mtools=(mcopy -i t.fat in/big.bin ::)
add8m_sqlite=(sqlite3 t.db "$sql_add8m")
add8m_floor=("$floors" copy --sync out.bin in/big.bin)
prep_zolt[add8m]=$(at_rest empty.zimg t.zimg)
prep_mtools[add8m]=$(at_rest empty.fat t.fat)
prep_sqlite[add8m]=$(at_rest empty.db t.db)
durable_target[add8m]=t.fat

get8m_zolt=("$zolt" --image big.zimg get 0 -o out.bin)
get8m_mtools=(mcopy -n -i big.fat ::big.bin out.bin)
get8m_sqlite=(sqlite3 big.db "SELECT writefile('out.bin', data) FROM f WHERE n = 1")
get8m_floor=("$floors" copy out.bin in/big.bin)

row add100 write "add 100 files of 30 KiB in one run" $((100 * 30720))
row ls100 read '`ls`, 100 files' 0
row get1 read '`get` one file of 30 KiB' 30720
row rm1 write '`rm` one file' 0
row add8m write "add one 8 MB file" 8000000
row get8m read '`get` one 8 MB file' 8000000

echo "## zolt beside its peers: 8 MiB, 4 KiB clusters ($runs runs a command, medians)"
echo
echo "| work | zolt | mtools | mtools + fsync | SQLite | floor | zolt / mtools | zolt / (mtools + fsync) | zolt / SQLite |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
for n in "${names[@]}"; do
  z=${T[$n.zolt]} m=${T[$n.mtools]} d=${T[$n.durable]:-} s=${T[$n.sqlite]}
  printf '| %s | %s ms | %s ms | %s | %s ms | %s ms | %s | %s | %s |\n' "${B[$n]}" "$z" "$m" \
    "${d:+$d ms}" "$s" "${T[$n.floor]}" "$(ratio "$z" "$m")" "$([[ -n $d ]] && ratio "$z" "$d")" "$(ratio "$z" "$s")"
done

echo
echo "## Flushes of one run (fsync, fdatasync, sync_file_range)"
echo
echo "| work | zolt | mtools + fsync | SQLite |"
echo "|---|---:|---:|---:|"
for n in "${names[@]}"; do
  printf '| %s | %s | %s | %s |\n' "${B[$n]}" "${F[$n.zolt]}" "${F[$n.durable]:-0}" "${F[$n.sqlite]}"
done
echo
echo "A rollback journal's least for a run that changes the image: 3 (the journal's batch before the"
echo "image is written, the image before the journal stops counting, the journal's header that ends"
echo "the run); zolt's catalogue of names adds SQLite's own for the add rows, and a run of more"
echo "than one batch one per further batch."

# The wire model's times in ms, from "commands bytes".
wire_ms() {  # wire_ms COMMANDS BYTES MS_PER_COMMAND BYTES_PER_MS
  awk -v c="$1" -v b="$2" -v l="$3" -v r="$4" 'BEGIN { if (c == "-") print "-"; else printf "%.2f", c * l + b / r }'
}
echo
echo "## Host time beside the wire: full speed 1 MB/s and 1 ms a command, high speed 35 MB/s and 0.125 ms"
echo
echo "| work | device commands | bytes on the wire | full-speed wire | high-speed wire | host (zolt) | host / full speed | host / high speed |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for n in "${names[@]}"; do
  read -r c b <<<"${W[$n]}"
  full=$(wire_ms "$c" "$b" 1 1000) high=$(wire_ms "$c" "$b" 0.125 35000)
  W[$n.high]=$high
  printf '| %s | %s | %s | %s ms | %s ms | %s ms | %s | %s |\n' "${B[$n]}" "$c" "$b" "$full" "$high" \
    "${T[$n.zolt]}" "$(ratio "${T[$n.zolt]}" "$full")" "$(ratio "${T[$n.zolt]}" "$high")"
done

echo
echo "## Peak memory of zolt"
echo
echo "| work | zolt | bytes the command moves | bound: twice that + 4 MiB |"
echo "|---|---:|---:|---:|"
for n in "${names[@]}"; do
  bound=$(awk -v b="${M[$n.bytes]}" 'BEGIN { printf "%.1f", (2 * b) / 1048576 + 4 }')
  M[$n.bound]=$bound
  printf '| %s | %s MiB | %s | %s MiB |\n' "${B[$n]}" "${M[$n.zolt]}" "${M[$n.bytes]}" "$bound"
done

# The library alone: add + read of the largest file against memcpy of its bytes.
(cd "$root" && cmake --preset bench --log-level=WARNING >/dev/null &&
  cmake --build --preset bench -j "${BENCH_JOBS:-4}" --target zoltapi_bench >&2)
"${pin[@]}" "$root/build/bench/bench/zoltapi_bench" --benchmark_filter='BM_AddRead(_Unmountable)?/clusters:(32571|65000)/' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=json >library.json 2>/dev/null
lib_ratio() {  # the median ratio of one benchmark
  python3 -c 'import json, sys
for b in json.load(open("library.json"))["benchmarks"]:
    if b["name"] == sys.argv[1] + "_median": print("%.2f" % b["ratio"])' "$1"
}
lib_mountable=$(lib_ratio "BM_AddRead/clusters:32571/manual_time")
lib_hand=$(lib_ratio "BM_AddRead_Unmountable/clusters:65000/manual_time")

verdict() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || a == "" || b == "") print "n/a"; else print (a + 0 <= b + 0) ? "met" : "missed" }'; }
below() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || a == "" || b == "") print "n/a"; else print (a + 0 < b + 0) ? "met" : "missed" }'; }

echo
echo "## Goals"
echo
echo "| goal | row | figure | verdict |"
echo "|---|---|---:|---|"
for n in "${names[@]}"; do
  z=${T[$n.zolt]}
  if [[ ${K[$n]} == read ]]; then
    r=$(ratio "$z" "${T[$n.mtools]}")
    printf '| reading at or below 1.0x mtools | %s | %s | %s |\n' "${B[$n]}" "$r" "$(verdict "$r" 1.0)"
  else
    r=$(ratio "$z" "${T[$n.durable]}")
    printf '| writing at or below 1.0x mtools + fsync | %s | %s | %s |\n' "${B[$n]}" "$r" "$(verdict "$r" 1.0)"
    r=$(ratio "$z" "${T[$n.sqlite]}")
    printf '| writing below SQLite | %s | %s | %s |\n' "${B[$n]}" "$r" "$(below "$r" 1.0)"
    printf '| flushes no more than SQLite'"'"'s rollback journal | %s | %s / %s | %s |\n' "${B[$n]}" \
      "${F[$n.zolt]}" "${F[$n.sqlite]}" "$(verdict "${F[$n.zolt]}" "${F[$n.sqlite]}")"
  fi
  h=$(ratio "$z" "${W[$n.high]}")
  printf '| host time at or below 10 %% of the high-speed wire | %s | %s | %s |\n' "${B[$n]}" "$h" "$(verdict "$h" 0.10)"
  printf '| peak memory within twice the bytes moved + 4 MiB | %s | %s MiB / %s MiB | %s |\n' "${B[$n]}" \
    "${M[$n.zolt]}" "${M[$n.bound]}" "$(verdict "${M[$n.zolt]}" "${M[$n.bound]}")"
done
printf '| the library: add + read at or below 2.2x memcpy | 32,571 clusters | %s | %s |\n' "${lib_mountable:--}" "$(verdict "${lib_mountable:--}" 2.2)"
printf '| the library: add + read at or below 2.2x memcpy | 65,000 clusters | %s | %s |\n' "${lib_hand:--}" "$(verdict "${lib_hand:--}" 2.2)"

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
