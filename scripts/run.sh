#!/usr/bin/env bash
# Installs what is missing, builds and starts the program.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

"$here/scripts/install-deps.sh"
# Only the program and what it is made of: neither the tests nor the benchmarks.
KV_BUILD_TYPE=${KV_BUILD_TYPE:-RelWithDebInfo} "$here/scripts/build.sh" "$here/build-app" \
  -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCHMARKS=OFF

program="$here/build-app/KelvarinUtility_artefacts/${KV_BUILD_TYPE:-RelWithDebInfo}/Kelvarin Utility"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display is available, so the program cannot open its window." >&2
  echo "Start it under a virtual display instead:" >&2
  echo "  xvfb-run -a -s \"-screen 0 1280x1024x24\" \"$program\"" >&2
  exit 1
fi
exec "$program" "$@"
