# Helpers of every Windows-side test script, sourced by tests/wine/wine.sh and tests/zolt/wine.sh:
# the cross toolchain and the tools a step needs (a missing one skips the step: exit 77, which
# CTest reports as skipped), configuring a project for i686 Windows, the environment of the one
# Wine prefix, and running a Wine program with its output in a file.
#
# The one cross build of the top-level project is the windows preset's own tree (DLL_BUILD), so
# that the windows step of scripts/test.sh finds it built. The work directory WORK (set by the
# sourcing script) is shared by every Windows-side test of a build tree: WORK/prefix is the Wine
# prefix, WORK/display the X display the wine_setup fixture started.

TRIPLE=i686-w64-mingw32
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
CMAKE=${CMAKE_COMMAND:-cmake}
DLL_BUILD=$ROOT/build/windows

die() { echo "$(basename "$0"): $*" >&2; exit 1; }
skip() { echo "SKIPPED: $*"; exit 77; }

need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 ||
      skip "$tool not found; the Windows-side tests need the mingw-w64 cross toolchain, wine32 and Xvfb" \
        "(bash scripts/setup.sh windows wine)"
  done
}

cross_compiler() {
  local suffix
  for suffix in -win32 -posix ""; do
    command -v "$TRIPLE-g++$suffix" >/dev/null 2>&1 && return 0
  done
  skip "$TRIPLE-g++ not found (bash scripts/setup.sh windows)"
}

# Configures SOURCE for i686 Windows into BINARY once (the later builds reuse the tree).
configure_cross() {
  local source=$1 binary=$2 generator=()
  shift 2
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  if [[ ! -f $binary/CMakeCache.txt ]]; then
    "$CMAKE" -S "$source" -B "$binary" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=Release "$@" >"$binary.configure.log" 2>&1 ||
      { cat "$binary.configure.log"; die "configuring $source failed"; }
  fi
}

wine_env() {
  export WINEPREFIX=$WORK/prefix WINEARCH=win32 WINEDEBUG=-all
  # No Mono or Gecko installer dialogs: nothing here needs .NET or HTML.
  export WINEDLLOVERRIDES="mscoree,mshtml="
}

# The display of the wine_setup fixture, for the viewer windows.
use_display() {
  [[ -s $WORK/display ]] || die "no display: the wine_setup fixture has not run (wine.sh setup $WORK)"
  export DISPLAY
  DISPLAY=$(cat "$WORK/display")
}

# Runs a Wine program with its output in a file, shown afterwards: anything it starts in the
# background then holds the file rather than CTest's pipe.
run_logged() {
  local log=$1 status=0
  shift
  "$@" </dev/null >"$log" 2>&1 || status=$?
  cat "$log"
  return $status
}
