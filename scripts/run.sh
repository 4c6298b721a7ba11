#!/usr/bin/env bash
# Installs what is missing, builds and starts the program.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/virtual-display.sh"

program="$here/build-app/KelvarinUtility_artefacts/${KV_BUILD_TYPE:-RelWithDebInfo}/Kelvarin Utility"

# First what is missing: the virtual display the message below points to is among it.
"$here/scripts/install-deps.sh"

# The program needs a display: say so now rather than after the build.
no_display() {
  echo "No display can be opened ($1), so the program cannot show its window." >&2
  echo "Build it and start it under a virtual display instead:" >&2
  echo "  xvfb-run -a -s \"$kv_display_server_args\" $0" >&2
  exit 1
}
[ -n "${DISPLAY:-}" ] || no_display "DISPLAY is not set"
xdpyinfo >/dev/null 2>&1 || no_display "DISPLAY is \"$DISPLAY\""

# Only the program and what it is made of: neither the tests nor the benchmarks.
KV_BUILD_TYPE=${KV_BUILD_TYPE:-RelWithDebInfo} "$here/scripts/build.sh" "$here/build-app" \
  -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCHMARKS=OFF

exec "$program" "$@"
