#!/usr/bin/env bash
# Checks of zoltapi.dll as Windows applications see it.
#
#   check_dll.sh check DLL [OBJDUMP]   read DLL's export and import tables; fail on any difference
#   check_dll.sh self-test WORK_DIR    build wrong DLLs from a fixture and require that `check`
#                                      rejects each of them and accepts the right one
#
# What a right DLL is: exactly the names below, undecorated: the fifteen frozen ones at ordinals
# 1 to 15 in alphabetical order, then the extensions at 16 and up in the order listed; no
# unnamed ordinal; an i386 PE image; imports from KERNEL32.dll,
# USER32.dll and msvcrt.dll only (any case). Anything else, such as libgcc_s_*.dll,
# libstdc++-6.dll or libwinpthread-1.dll, would have to be shipped beside the DLL.
#
# `self-test` exits 77 (CTest: skipped) when the mingw-w64 cross toolchain is absent.
set -euo pipefail

TRIPLE=i686-w64-mingw32
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

EXPECTED_EXPORTS=(
  ZOLT1_AddFile ZOLT1_DeleteAll ZOLT1_DeleteFile ZOLT1_Detect ZOLT1_FreeBuffer
  ZOLT1_GetDevice ZOLT1_GetFreeSpace ZOLT1_GetProtNum ZOLT1_GetTotal ZOLT1_GetWH
  ZOLT1_Inquiry ZOLT1_ReadFile ZOLT1_SetRTC ZOLT1_SwapOrder ZOLT1_Update
  # Extensions, appended: ordinals 16 and up, never renumbered.
  ZOLT1_CheckTable ZOLT1_GetFileSize ZOLT1_GetGeometry ZOLT1_GetVersion
  ZOLT1_VerifyUpdate ZOLT1_MarkUnits ZOLT1_GetUnitStates ZOLT1_ReadUnit ZOLT1_WriteUnit
)
FROZEN_EXPORTS=15
ALLOWED_IMPORTS=(kernel32.dll user32.dll msvcrt.dll)

SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT

die() { echo "check_dll: $*" >&2; exit 1; }

need_cross_toolchain() {
  local tool
  for tool in "$TRIPLE-gcc" "$TRIPLE-g++" "$TRIPLE-objdump"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "SKIPPED: $tool not found; the Windows DLL checks need the mingw-w64 cross toolchain" \
           "(bash scripts/setup.sh windows)"
      exit 77
    fi
  done
}

# Prints "ordinal name" for every named export, the real ordinal (the table's index plus the
# ordinal base; objdump prints the index).
read_exports() {
  awk '
    /^Ordinal Base/                { base = $3 }
    /^\[Ordinal\/Name Pointer\] Table/ { in_names = 1; next }
    in_names && /^[[:space:]]*$/   { in_names = 0 }
    in_names {
      line = $0
      sub(/^[[:space:]]*\[[[:space:]]*/, "", line)
      index_value = line; sub(/\].*/, "", index_value)
      sub(/^[^]]*\][[:space:]]*/, "", line)
      # newer binutils print "[ i] +base[ o] name"
      if (line ~ /^\+base\[/) {
        ordinal = line; sub(/^\+base\[[[:space:]]*/, "", ordinal); sub(/\].*/, "", ordinal)
        sub(/^\+base\[[^]]*\][[:space:]]*/, "", line)
      } else {
        ordinal = index_value + base
      }
      print ordinal, line
    }' "$1"
}

check_dll() {
  local dll=$1 objdump=${2:-$TRIPLE-objdump}
  [[ -f $dll ]] || die "$dll: no such file"
  command -v "$objdump" >/dev/null 2>&1 || die "$objdump not found"

  local tables=$SCRATCH/tables
  "$objdump" -p "$dll" >"$tables" || die "$objdump could not read $dll"

  local failures=0
  if ! grep -q 'file format pei-i386' "$tables"; then
    echo "FAIL: $dll is not a 32-bit x86 PE image: $(grep -m1 'file format' "$tables")"
    failures=$((failures + 1))
  fi

  local expected actual
  expected=$(for i in "${!EXPECTED_EXPORTS[@]}"; do echo "$((i + 1)) ${EXPECTED_EXPORTS[$i]}"; done)
  actual=$(read_exports "$tables" | sort -n)
  if [[ $actual != "$expected" ]]; then
    echo "FAIL: export table differs (- expected, + $dll):"
    diff <(echo "$expected") <(echo "$actual") | grep '^[<>]' | sed 's/^</-/; s/^>/+/' || true
    failures=$((failures + 1))
  fi

  # An address-table slot without a name is an export by ordinal only: still an extra export.
  local slots
  slots=$(awk '/^Number in:/ { getline; print $NF; exit }' "$tables")
  if [[ -z $slots || $((16#$slots)) -ne ${#EXPECTED_EXPORTS[@]} ]]; then
    echo "FAIL: export address table has $((16#${slots:-0})) entries, expected ${#EXPECTED_EXPORTS[@]}"
    failures=$((failures + 1))
  fi

  local dll_name bad_imports=()
  while read -r dll_name; do
    local allowed=0 a
    for a in "${ALLOWED_IMPORTS[@]}"; do
      [[ ${dll_name,,} == "$a" ]] && allowed=1
    done
    ((allowed)) || bad_imports+=("$dll_name")
  done < <(awk '/DLL Name:/ { print $NF }' "$tables")
  if ((${#bad_imports[@]})); then
    echo "FAIL: $dll imports from DLLs other than ${ALLOWED_IMPORTS[*]}: ${bad_imports[*]}"
    failures=$((failures + 1))
  fi

  if ((failures)); then
    return 1
  fi
  echo "OK: $dll exports the $FROZEN_EXPORTS frozen names at ordinals 1-$FROZEN_EXPORTS and" \
       "$((${#EXPECTED_EXPORTS[@]} - FROZEN_EXPORTS)) extensions at $((FROZEN_EXPORTS + 1))-${#EXPECTED_EXPORTS[@]}" \
       "and imports only from: $(awk '/DLL Name:/ { printf "%s ", $NF }' "$tables")"
}

# Each case: a name, the .def file's text, extra compiler arguments. Only "right" may pass.
self_test() {
  local work=$1 fixture_dir
  need_cross_toolchain
  fixture_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  mkdir -p "$work"

  local right_def
  right_def=$(printf 'LIBRARY zoltapi.dll\nEXPORTS\n'
              for i in "${!EXPECTED_EXPORTS[@]}"; do echo "  ${EXPECTED_EXPORTS[$i]} @$((i + 1))"; done)
  # Word-level edits of the right .def text, one per fault.
  local -A defs=(
    [right]="$right_def"
    [swapped-ordinals]=$(sed 's/ZOLT1_AddFile @1$/ZOLT1_AddFile @2/; s/ZOLT1_DeleteAll @2$/ZOLT1_DeleteAll @1/' <<<"$right_def")
    [ordinals-from-2]=$(awk '$2 ~ /^@/ { print "  " $1 " @" substr($2, 2) + 1; next } { print }' <<<"$right_def")
    [missing-export]=$(grep -v ZOLT1_Update <<<"$right_def")
    [extra-export]=$(printf '%s\n  ZOLT1_Extra=ZOLT1_Detect @%d\n' "$right_def" $((${#EXPECTED_EXPORTS[@]} + 1)))
    [ordinal-only-export]=$(printf '%s\n  ZOLT1_Extra=ZOLT1_Detect @%d NONAME\n' "$right_def" $((${#EXPECTED_EXPORTS[@]} + 1)))
    [missing-extension]=$(grep -v ZOLT1_GetFileSize <<<"$right_def")
    [missing-last-extension]=$(grep -v ZOLT1_WriteUnit <<<"$right_def")
    [swapped-unit-calls]=$(sed 's/ZOLT1_ReadUnit @23$/ZOLT1_ReadUnit @24/; s/ZOLT1_WriteUnit @24$/ZOLT1_WriteUnit @23/' <<<"$right_def")
    [swapped-extensions]=$(sed 's/ZOLT1_CheckTable @16$/ZOLT1_CheckTable @17/; s/ZOLT1_GetFileSize @17$/ZOLT1_GetFileSize @16/' <<<"$right_def")
    [extension-among-frozen]=$(sed 's/ZOLT1_Update @15$/ZOLT1_Update @19/; s/ZOLT1_GetVersion @19$/ZOLT1_GetVersion @15/' <<<"$right_def")
    [decorated-name]=$(sed 's/ZOLT1_SetRTC @13$/ZOLT1_SetRTC@8=ZOLT1_SetRTC @13/' <<<"$right_def")
    [underscored-name]=$(sed 's/ZOLT1_GetWH @10$/_ZOLT1_GetWH=ZOLT1_GetWH @10/' <<<"$right_def")
    [imports-advapi32]="$right_def"
    [imports-winpthread]="$right_def"
  )
  local -A flags=(
    [imports-advapi32]="-DFIXTURE_ADVAPI32 -ladvapi32"
    [imports-winpthread]="-DFIXTURE_WINPTHREAD -lwinpthread"
  )

  local name failures=0 out
  for name in "${!defs[@]}"; do
    printf '%s\n' "${defs[$name]}" >"$work/$name.def"
    # shellcheck disable=SC2086 # flags are word lists
    "$TRIPLE-gcc" -std=c99 -Wall -Werror -DZOLTAPI_BUILDING -I"$ROOT/include" -shared -static-libgcc \
      -o "$work/$name.dll" "$fixture_dir/fixture_exports.c" "$work/$name.def" ${flags[$name]:-} ||
      die "could not build the $name fixture"
    if out=$(check_dll "$work/$name.dll" 2>&1); then
      if [[ $name != right ]]; then
        echo "FAIL: the $name DLL passed the check:"; echo "$out"; failures=$((failures + 1))
      fi
    elif [[ $name == right ]]; then
      echo "FAIL: the right DLL was rejected:"; echo "$out"; failures=$((failures + 1))
    else
      echo "ok: $name rejected ($(grep -m1 '^FAIL' <<<"$out"))"
    fi
  done
  ((failures == 0)) || exit 1
  echo "OK: the check accepts the right DLL and rejects all $((${#defs[@]} - 1)) wrong ones"
}

case ${1:-} in
  check) [[ $# -ge 2 ]] || die "usage: $0 check DLL [OBJDUMP]"; check_dll "$2" "${3:-}" ;;
  self-test) [[ $# -eq 2 ]] || die "usage: $0 self-test WORK_DIR"; self_test "$2" ;;
  *) die "usage: $0 check DLL [OBJDUMP] | self-test WORK_DIR" ;;
esac
