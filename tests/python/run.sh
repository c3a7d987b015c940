#!/usr/bin/env bash
# The Python package as a user gets it: the wheel built offline (python/build_wheel.sh) from
# this build's libraries and the cross build's zoltapi.dll, its contents listed and checked,
# installed with pip into a new venv, then the package's pytest session run from that venv on
# emulated device images.
#
#   run.sh WORK LINUX_BUILD_DIR WINDOWS_DLL ZOLT
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
[[ $# -eq 4 ]] || { echo "usage: $0 WORK LINUX_BUILD_DIR WINDOWS_DLL ZOLT" >&2; exit 2; }
work=$(realpath -m "$1") linux=$2 dll=$3 zolt=$(realpath "$4")
python=/usr/bin/python3

fail() { echo "FAIL: $*"; exit 1; }
for module in venv pytest setuptools wheel; do
  "$python" -c "import $module" 2>/dev/null ||
    fail "Python module $module not found (bash scripts/setup.sh python)"
done

rm -rf "$work"
mkdir -p "$work"
wheel=$(bash "$ROOT/python/build_wheel.sh" "$linux" "$dll" "$work/dist" | tail -n 1)
echo "wheel: $(basename "$wheel")"
[[ $(basename "$wheel") == zoltapi-*-py3-none-linux_x86_64.win32.whl ]] || fail "the wheel is not tagged for Linux and win32"

# What the wheel holds: the package, its type information and both platforms' libraries, at
# its root (platlib), each in RECORD with its hash.
"$python" -m zipfile -l "$wheel"
"$python" - "$wheel" <<'PYTHON' || fail "the wheel lacks a file"
import sys, zipfile
wheel = zipfile.ZipFile(sys.argv[1])
names = set(wheel.namelist())
record = next(name for name in names if name.endswith(".dist-info/RECORD"))
hashed = {line.split(",")[0] for line in wheel.read(record).decode().splitlines() if ",sha256=" in line}
missing = [member for member in ("zoltapi/__init__.py", "zoltapi/py.typed", "zoltapi/_lib/zoltapi.dll",
                                 "zoltapi/_lib/libzoltapi.so", "zoltapi/_lib/libzoltemu.so")
           if member not in names or member not in hashed]
print("missing from the wheel or its RECORD:", missing) if missing else print("the wheel holds both platforms' libraries")
sys.exit(1 if missing else 0)
PYTHON
# The Windows DLL in it is a whole zoltapi.dll: every export at its ordinal, system imports only.
unzip -p "$wheel" zoltapi/_lib/zoltapi.dll >"$work/zoltapi.dll"
bash "$ROOT/tests/windows/check_dll.sh" check "$work/zoltapi.dll" || fail "the wheel's zoltapi.dll"

# A venv of its own; Debian's pytest is seen through the system site packages, the package only
# through pip.
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-index --no-deps "$wheel"
files=$("$work/venv/bin/python" -m pip show -f zoltapi)
grep -q "_lib/zoltapi.dll" <<<"$files" || fail "pip does not list the DLL as installed"

version=$(sed -n 's/^#define ZOLTAPI_VERSION_STRING "\(.*\)"$/\1/p' "$ROOT/include/zoltapi.h")
# From a folder of its own, so that nothing of the source tree can be imported in its place.
mkdir -p "$work/session"
cp -r "$ROOT/python/tests" "$work/session/"
cd "$work/session"
ZOLT=$zolt ZOLTAPI_VERSION=$version "$work/venv/bin/python" -m pytest -p no:cacheprovider -q tests
