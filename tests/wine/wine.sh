#!/usr/bin/env bash
# The Windows side of the tests: the one cross build, the Wine set-up, the end-to-end runs and
# the release. Every Windows-side test of a build tree uses what `build` and `setup` made there
# (CTest runs them as the fixtures windows_build and wine_setup).
#
#   wine.sh build WORK          build the windows preset (zoltapi.dll, zolt.exe, the header
#                               programs; build/windows), the bridges and zolt_e2e.exe into
#                               WORK/cross, and lay out the run directories WORK/run/*
#   wine.sh setup WORK          the Wine prefix WORK/prefix (made once, then reused), an Xvfb
#                               display and a wineserver for the tests that follow
#   wine.sh run WORK DIR CASE   zolt_e2e.exe CASE in WORK/run/DIR
#   wine.sh layout WORK         lay out the release of build/windows once: installed stripped
#                               (WORK/release/prefix) and zipped (WORK/release/package)
#   wine.sh check-release WORK  check that layout as an application developer gets it
#                               (tests/release/check_release.py)
#   wine.sh release WORK        check the layout's files and import library, build the C
#                               consumers against the installed package and run them
#   wine.sh cleanup WORK        stop the Xvfb and the wineserver that setup started
#
# Run directories: full/ holds the program, zoltapi.dll and hxbridge.dll; partial/ the same with
# the bridge that lacks USBTEST_BulkWrite; none/ no bridge at all; zolt/ zolt.exe, zoltapi.dll
# and hxbridge.dll (tests/zolt/wine.sh). The system finds the bridge beside the program, as it
# would on a user's machine.
#
# zolt_e2e.exe and zolt.exe run as on Windows 98 (HKCU\Software\Wine\AppDefaults), so the
# library uses the bulk transport and never opens a disk; zolt_e2e.exe itself refuses to run on
# any other version. Every step exits 77 (CTest: skipped) when a tool it needs is missing.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
CPACK=${CPACK_COMMAND:-$(dirname "$(command -v "$CMAKE")")/cpack}
PROGRAM=zolt_e2e.exe
# The programs that run as on Windows 98, so that the library takes the bulk transport.
WIN98_PROGRAMS=("$PROGRAM" zolt.exe)

build() {
  cross_compiler
  mkdir -p "$WORK"
  # The windows preset (the DLL, zolt.exe and the header programs against the import library);
  # the test programs in a project of their own.
  if [[ ! -f $DLL_BUILD/CMakeCache.txt ]]; then
    (cd "$ROOT" && "$CMAKE" --preset windows) >"$WORK/windows.configure.log" 2>&1 ||
      { cat "$WORK/windows.configure.log"; die "configuring the windows preset failed"; }
  fi
  (cd "$ROOT" && "$CMAKE" --build --preset windows)
  configure_cross "$ROOT/tests/wine/cross" "$WORK/cross"
  "$CMAKE" --build "$WORK/cross"

  local dir
  for dir in full partial none zolt; do
    rm -rf "$WORK/run/$dir"
    mkdir -p "$WORK/run/$dir"
    cp "$DLL_BUILD/zoltapi.dll" "$WORK/run/$dir/"
  done
  for dir in full partial none; do cp "$WORK/cross/$PROGRAM" "$WORK/run/$dir/"; done
  cp "$WORK/cross/hxbridge/hxbridge.dll" "$WORK/run/full/"
  cp "$WORK/cross/hxbridge/partial/hxbridge.dll" "$WORK/run/partial/"
  cp "$DLL_BUILD/tools/zolt/zolt.exe" "$WORK/cross/hxbridge/hxbridge.dll" "$WORK/run/zolt/"
  echo "built: $(cd "$WORK/run" && find . -type f | sort | tr '\n' ' ')"
}

# Our own processes only: the pid file names the one we started, and its environment must
# still carry the mark setup gave it.
stop_xvfb() {
  local pid
  [[ -f $WORK/xvfb.pid ]] || return 0
  pid=$(cat "$WORK/xvfb.pid")
  if [[ -n $pid ]] && tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "ZOLT_WINE_XVFB=$WORK"; then
    kill "$pid" 2>/dev/null || true
  fi
  rm -f "$WORK/xvfb.pid" "$WORK/display"
}

setup() {
  need wine wineboot wineserver Xvfb
  mkdir -p "$WORK"
  wine_env

  # Made once per build tree: a fresh prefix costs several seconds, reusing it nothing.
  if [[ ! -f $WINEPREFIX/.zolt-ready ]]; then
    rm -rf "$WINEPREFIX"
    echo "creating the Wine prefix $WINEPREFIX"
    wineboot --init </dev/null >"$WORK/wineboot.log" 2>&1 || { cat "$WORK/wineboot.log"; die "wineboot --init failed"; }
    wineserver -w
    touch "$WINEPREFIX/.zolt-ready"
  fi
  local program
  for program in "${WIN98_PROGRAMS[@]}"; do
    [[ -f $WINEPREFIX/.zolt-win98-$program ]] && continue
    wine reg add "HKCU\\Software\\Wine\\AppDefaults\\$program" /v Version /d win98 /f \
      </dev/null >>"$WORK/wineboot.log" 2>&1 || { cat "$WORK/wineboot.log"; die "setting the Windows version failed"; }
    wineserver -w
    touch "$WINEPREFIX/.zolt-win98-$program"
  done

  # A display for the viewer windows, ready before the first one is made: -displayfd writes the
  # display number only once the server accepts connections. timeout keeps an interrupted run
  # from leaving it behind, and passes a kill on to it.
  stop_xvfb
  : >"$WORK/xvfb.display"
  # Started detached with its output in a file: CTest waits for every holder of its pipes.
  ZOLT_WINE_XVFB=$WORK setsid timeout 1800 Xvfb -displayfd 9 -nolisten tcp -screen 0 640x480x24 \
    9>"$WORK/xvfb.display" </dev/null >"$WORK/xvfb.log" 2>&1 &
  echo $! >"$WORK/xvfb.pid"
  local i
  for ((i = 0; i < 300; ++i)); do
    [[ -s $WORK/xvfb.display ]] && break
    sleep 0.1
  done
  [[ -s $WORK/xvfb.display ]] || { cat "$WORK/xvfb.log"; die "Xvfb did not start"; }
  echo ":$(head -n 1 "$WORK/xvfb.display")" >"$WORK/display"

  # One wineserver for every test of this run, and Wine's own service processes with it, all
  # started here apart from CTest's pipes: CTest waits for every holder of a test's output, and
  # a service started by a test would hold it. The server leaves on its own five minutes after
  # its last client.
  wineserver -p300 </dev/null >/dev/null 2>&1
  DISPLAY=$(cat "$WORK/display") wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 ||
    die "wine cannot start a program in $WINEPREFIX"
  echo "Wine prefix $WINEPREFIX, display $(cat "$WORK/display")"
}

cleanup() {
  need wineserver
  wine_env
  [[ -d $WINEPREFIX ]] && wineserver -k </dev/null >/dev/null 2>&1 || true
  stop_xvfb
  echo "stopped the wineserver and Xvfb of $WORK"
}

run() {
  local dir=$1 which=$2
  need wine
  wine_env
  [[ -x $WORK/run/$dir/$PROGRAM ]] || die "$WORK/run/$dir/$PROGRAM is missing: wine.sh build first"
  use_display
  cd "$WORK/run/$dir"
  run_logged "$WORK/run/$dir.$which.log" wine "$PROGRAM" "$which"
}

# ---------------------------------------------------------------------------------------------

# What a release must hold, whatever else may come to be shipped beside it.
RELEASE_FILES=(
  bin/zoltapi.dll
  include/zoltapi.h
  lib/libzoltapi.dll.a
  lib/zoltapi.lib
  lib/cmake/zoltapi/zoltapiConfig.cmake
  lib/cmake/zoltapi/zoltapiConfigVersion.cmake
  docs/USAGE.md
)
EXPORTS=(
  ZOLT1_AddFile ZOLT1_DeleteAll ZOLT1_DeleteFile ZOLT1_Detect ZOLT1_FreeBuffer
  ZOLT1_GetDevice ZOLT1_GetFreeSpace ZOLT1_GetProtNum ZOLT1_GetTotal ZOLT1_GetWH
  ZOLT1_Inquiry ZOLT1_ReadFile ZOLT1_SetRTC ZOLT1_SwapOrder ZOLT1_Update
  ZOLT1_CheckTable ZOLT1_GetFileSize ZOLT1_GetGeometry ZOLT1_GetVersion
  ZOLT1_VerifyUpdate ZOLT1_MarkUnits ZOLT1_GetUnitStates ZOLT1_ReadUnit ZOLT1_WriteUnit
)

# MSVC's linker wants the short import format, one member per export, each named by the C
# decoration of a cdecl function on x86 (a leading underscore) and imported by the plain name.
check_msvc_import_library() {
  local lib=$1 dump name failures=0
  dump=$(llvm-readobj "$lib") || die "llvm-readobj cannot read $lib"
  for name in "${EXPORTS[@]}"; do
    if ! awk -v name="$name" '
        /^File:/ { format = ""; type = ""; symbol = "" }
        /^Format:/ { format = $2 }
        /^Name type:/ { type = $3 }
        /^Symbol:/ && $2 == "_" name { symbol = $2 }
        format == "COFF-import-file" && type == "noprefix" && symbol != "" { found = 1 }
        END { exit !found }' <<<"$dump"; then
      echo "FAIL: $lib has no short import member for $name (symbol _$name, name type noprefix)"
      failures=$((failures + 1))
    fi
  done
  local members
  members=$(grep -c '^Format: COFF-import-file' <<<"$dump" || true)
  if [[ $members -ne ${#EXPORTS[@]} ]]; then
    echo "FAIL: $lib has $members short import members, expected ${#EXPORTS[@]}"
    failures=$((failures + 1))
  fi
  return $((failures > 0))
}

# The release as `cmake --install --strip` and CPack lay it out, made once for the checks of
# check-release and release.
layout() {
  cross_compiler
  [[ -f $DLL_BUILD/zoltapi.dll ]] || die "$DLL_BUILD/zoltapi.dll is missing: wine.sh build first"
  local out=$WORK/release
  rm -rf "$out"
  mkdir -p "$out"
  "$CMAKE" --install "$DLL_BUILD" --prefix "$out/prefix" --strip >"$out/install.log" ||
    { cat "$out/install.log"; die "cmake --install failed"; }
  (cd "$DLL_BUILD" && "$CPACK" -G ZIP -B "$out/package" >"$out/cpack.log") || { cat "$out/cpack.log"; die "cpack failed"; }
  echo "laid out $out/prefix and $out/package"
}

release_layout() {
  [[ -d $WORK/release/prefix && -d $WORK/release/package ]] ||
    die "$WORK/release has no layout: the windows_release fixture has not run (wine.sh layout $WORK)"
}

check_release() {
  release_layout
  [[ -x /usr/bin/python3 ]] || skip "/usr/bin/python3 not found (bash scripts/setup.sh usage)"
  exec /usr/bin/python3 -B "$ROOT/tests/release/check_release.py" "$DLL_BUILD" "$WORK/release"
}

release() {
  cross_compiler
  need wine llvm-readobj
  wine_env
  use_display
  release_layout
  local out=$WORK/release

  local failures=0 file
  for file in "${RELEASE_FILES[@]}"; do
    [[ -f $out/prefix/$file ]] || { echo "FAIL: the installed release has no $file"; failures=$((failures + 1)); }
  done
  local zip installed zipped
  zip=$(find "$out/package" -maxdepth 1 -name 'zoltapi-*.zip')
  if [[ $(wc -w <<<"$zip") -ne 1 ]]; then
    echo "FAIL: cpack made $(wc -w <<<"$zip") zip files in $out/package, expected one"
    failures=$((failures + 1))
  else
    installed=$(cd "$out/prefix" && find . -type f | sed 's|^\./||' | sort)
    # Each entry sits in one top-level folder named like the zip.
    zipped=$("$CMAKE" -E tar tf "$zip" | grep -v '/$' | sed "s|^$(basename "$zip" .zip)/||" | sort)
    if [[ $installed != "$zipped" ]]; then
      echo "FAIL: $(basename "$zip") does not hold what cmake --install lays out:"
      diff <(echo "$installed") <(echo "$zipped") | grep '^[<>]' | sed 's/^</  installed only:/; s/^>/  zip only:/' || true
      failures=$((failures + 1))
    fi
    echo "zip $(basename "$zip"):"
    sed 's/^/  /' <<<"$zipped"
  fi
  if [[ -f $out/prefix/lib/zoltapi.lib ]]; then
    check_msvc_import_library "$out/prefix/lib/zoltapi.lib" || failures=$((failures + 1))
  fi
  ((failures == 0)) || exit 1

  # A MinGW application: find_package(zoltapi), the imported target, the DLL copied beside it.
  local consumer=$ROOT/tests/wine/consumer
  configure_cross "$consumer" "$out/consumer" -Dzoltapi_DIR="$out/prefix/lib/cmake/zoltapi"
  "$CMAKE" --build "$out/consumer" >>"$out/consumer.log" 2>&1 || { cat "$out/consumer.log"; die "building the consumer failed"; }
  (cd "$out/consumer" && run_logged "$out/consumer.run.log" wine consumer.exe) ||
    die "consumer.exe failed"

  # An MSVC-style link: clang for the MSVC ABI and lld-link against lib/zoltapi.lib alone, with
  # no C runtime (none exists here), so every name must come from the import library.
  if command -v clang >/dev/null 2>&1 && command -v lld-link >/dev/null 2>&1; then
    mkdir -p "$out/msvc"
    clang --target=i686-pc-windows-msvc -ffreestanding -fno-stack-protector -O1 -Wall -Werror \
      -I"$out/prefix/include" -c "$consumer/msvc_link.c" -o "$out/msvc/msvc_link.obj"
    lld-link /nologo /nodefaultlib /entry:start /subsystem:console /out:"$out/msvc/msvc_link.exe" \
      "$out/msvc/msvc_link.obj" "$out/prefix/lib/zoltapi.lib"
    cp "$out/prefix/bin/zoltapi.dll" "$out/msvc/"
    local status=0
    (cd "$out/msvc" && run_logged "$out/msvc.run.log" wine msvc_link.exe) || status=$?
    [[ $status -eq 0 ]] || die "msvc_link.exe, linked against zoltapi.lib, exited with $status"
    echo "msvc_link.exe (lld-link, zoltapi.lib): ok"
  else
    echo "SKIPPED: clang or lld-link not found; zoltapi.lib was checked but not linked (bash scripts/setup.sh windows)"
    exit 77
  fi
}

[[ $# -ge 2 ]] || die "usage: $0 build|layout|check-release|setup|release|cleanup WORK, or $0 run WORK DIR CASE"
command=$1
WORK=$(mkdir -p "$2" && cd "$2" && pwd)
shift 2
case $command in
  build) build ;;
  layout) layout ;;
  check-release) check_release ;;
  setup) setup ;;
  cleanup) cleanup ;;
  release) release ;;
  run) [[ $# -eq 2 ]] || die "usage: $0 run WORK DIR CASE"; run "$@" ;;
  *) die "unknown command $command" ;;
esac
