#!/usr/bin/env bash
# Starts the program with scripts/run.sh under a virtual display, checks that it is still running
# after a while (default 10 s) and leaves a picture of the screen in build-app/screenshots/.
# Exits non-zero when the program ended early. Its settings go to a temporary folder.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}

. "$here/scripts/virtual-display.sh"
if [ -z "${KV_CHECK_RUN_INNER:-}" ]; then
  config=$(mktemp -d)
  trap 'rm -rf "$config"' EXIT
  KV_CHECK_RUN_INNER=1 XDG_CONFIG_HOME="$config" \
    xvfb-run -a -s "$kv_display_server_args" "$0" "$seconds"
  exit $?
fi
if ! kv_display_accepts; then
  echo "The display $DISPLAY did not accept xdpyinfo's connection within 10 s; the program was not started." >&2
  exit 1
fi

# Build first, so that the wait below measures the running program only.
"$here/scripts/run.sh" >/dev/null 2>&1 </dev/null & build=$!
# run.sh builds, then replaces itself with the program: wait until the program is up.
for _ in $(seq 1 1800); do
  if ! kill -0 "$build" 2>/dev/null; then
    echo "The program ended before it was seen running." >&2
    wait "$build" || true
    exit 1
  fi
  if [ "$(readlink "/proc/$build/exe" 2>/dev/null || true)" = "$here/build-app/KelvarinUtility_artefacts/${KV_BUILD_TYPE:-RelWithDebInfo}/Kelvarin Utility" ]; then
    break
  fi
  sleep 1
done

sleep "$seconds"
if ! kill -0 "$build" 2>/dev/null; then
  echo "The program ended within $seconds s of starting." >&2
  wait "$build" || true
  exit 1
fi

mkdir -p "$here/build-app/screenshots"
if command -v import >/dev/null; then
  import -window root "$here/build-app/screenshots/program-at-start.png" || true
fi

kill "$build"
wait "$build" 2>/dev/null || true
echo "The program ran for $seconds s under the virtual display."
