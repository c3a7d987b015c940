#!/usr/bin/env bash
# Builds the zoltapi wheel offline: the Python package with the Linux libraries of a build tree
# and the Windows DLL of a cross build, in one wheel tagged for both platforms.
#
#   build_wheel.sh LINUX_BUILD_DIR WINDOWS_DLL OUT_DIR
#
# Uses Debian's setuptools and wheel (python3-setuptools, python3-wheel); nothing is downloaded.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
[[ $# -eq 3 ]] || { echo "usage: $0 LINUX_BUILD_DIR WINDOWS_DLL OUT_DIR" >&2; exit 2; }
linux=$(realpath "$1") dll=$(realpath "$2") out=$(realpath -m "$3")
python=${PYTHON:-/usr/bin/python3}

for file in "$linux/libzoltapi.so" "$linux/libzoltemu.so" "$dll"; do
  [[ -f $file ]] || { echo "build_wheel: $file not found" >&2; exit 1; }
done

stage=$out/stage
rm -rf "$stage"
mkdir -p "$stage" "$out"
cp -r "$HERE/pyproject.toml" "$HERE/setup.py" "$HERE/README.md" "$HERE/zoltapi" "$stage/"
cp "$ROOT/LICENSE" "$stage/"
mkdir -p "$stage/zoltapi/_lib"
# The loader's own files, not the build tree's links to them.
cp -L "$linux/libzoltapi.so" "$linux/libzoltemu.so" "$dll" "$stage/zoltapi/_lib/"
[[ -e $linux/libhxbridge.so ]] && cp -L "$linux/libhxbridge.so" "$stage/zoltapi/_lib/"
strip --strip-unneeded "$stage/zoltapi/_lib/"*.so
# The libraries find each other beside themselves, and nowhere in the build tree.
printf 'file(RPATH_SET FILE "${FILE}" NEW_RPATH "$ORIGIN")\n' >"$stage/runpath.cmake"
cmake -DFILE="$stage/zoltapi/_lib/libzoltapi.so" -P "$stage/runpath.cmake"
rm "$stage/runpath.cmake"
# The DLL as the release ships it: stripped (its debug data is the release's debug/ file), with
# no time stamp (binutils writes SOURCE_DATE_EPOCH).
SOURCE_DATE_EPOCH=0 i686-w64-mingw32-strip "$stage/zoltapi/_lib/zoltapi.dll"

# The library's version in Python's spelling: 1.2.0-dev is 1.2.0.dev0, which sorts before 1.2.0.
version=$(sed -n 's/^#define ZOLTAPI_VERSION_STRING "\(.*\)"$/\1/p' "$ROOT/include/zoltapi.h")
python_version=${version/-dev/.dev0}
printf '# Written by build_wheel.sh from zoltapi.h.\n__version__ = "%s"\nLIBRARY_VERSION = "%s"\n' \
  "$python_version" "$version" >"$stage/zoltapi/_version.py"

rm -f "$out"/zoltapi-*.whl
(cd "$stage" && "$python" -m pip wheel --no-build-isolation --no-deps --no-index -q -w "$out" .)
ls "$out"/zoltapi-*.whl
