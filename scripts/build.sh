#!/usr/bin/env bash
# Configures and builds into a build folder. Usage: scripts/build.sh BUILD_DIR [cmake options...]
# KV_BUILD_TARGETS (space-separated) builds only those targets and what they need.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$1; shift

cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${KV_BUILD_TYPE:-Debug}" "$@" >/dev/null
targets=()
for target in ${KV_BUILD_TARGETS:-}; do
  targets+=(--target "$target")
done
cmake --build "$build_dir" --parallel "${KV_JOBS:-$(nproc)}" "${targets[@]}"
