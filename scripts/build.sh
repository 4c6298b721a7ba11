#!/usr/bin/env bash
# Configures and builds into a build folder. Usage: scripts/build.sh BUILD_DIR [cmake options...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$1; shift

cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${KV_BUILD_TYPE:-Debug}" "$@" >/dev/null
cmake --build "$build_dir" --parallel "${KV_JOBS:-$(nproc)}"
