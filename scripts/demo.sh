#!/usr/bin/env bash
# The main job for now: build the Linux library and run the demo on the emulated host, which
# prints every trace line the library sends to a viewer window.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh build
cmake --preset linux --log-level=WARNING >/dev/null
cmake --build --preset linux --target zolt_demo
exec build/linux/zolt_demo "$@"
