#!/usr/bin/env bash
# The Debian package: builds the release preset, makes zolt_VERSION-1_ARCH.deb with CPack in
# build/packages/ and checks it with lintian (every tag that remains is explained in the
# package's lintian overrides, cmake/debian/lintian-overrides).
#
#   bash scripts/package.sh          JOBS=N limits the build's parallel jobs
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
out=build/packages

cmake --preset release >/dev/null
cmake --build --preset release -j "$JOBS"
# Every library compiled into what the package ships has its section in the copyright file.
python3 -B tests/release/notices.py build/release build/release/debian-doc/copyright \
  tools/zolt/zolt tools/zolt/zolt-serve "libzoltapi.so.$(sed -n 's/^#define ZOLTAPI_VERSION_STRING "\([0-9.]*\).*"$/\1/p' include/zoltapi.h)" \
  libzoltemu.so libhxbridge.so
rm -f "$out"/zolt_*.deb
(cd build/release && cpack -G DEB -B "$PWD/../packages" >cpack.log 2>&1) || { cat build/release/cpack.log; exit 1; }
deb=$(ls "$out"/zolt_*.deb)
echo "package: $deb"
command -v lintian >/dev/null || { echo "package.sh: lintian not found (bash scripts/setup.sh debian)" >&2; exit 1; }
# --fail-on warning: an error or a warning that no override explains fails the package.
lintian --fail-on error,warning --info "$deb"
echo "lintian: no tag left unexplained"
