#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Safe to run again:
# it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  juce-modules-source ladspa-sdk libudev-dev libexpat1-dev
  libcurl4-gnutls-dev ca-certificates  # JUCE reads web addresses (the update check) with libcurl
  libgnutls28-dev  # the tests' local HTTPS server makes its certificates and speaks TLS with it
  synthv1-lv2
  libgtest-dev libgmock-dev libbenchmark-dev
  libfreetype-dev libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev
  fonts-dejavu-core
  xvfb xauth imagemagick python3
  x11-utils openbox xdotool wmctrl  # scripts/run.sh and scripts/check-program.sh look at the display
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# A fresh machine may be running its own package updates: wait for the package manager's lock
# instead of failing at once. apt-get waits for the lock itself with this option; the loop also
# covers the moment between two holders, where it still gives up on the lock.
lock_wait=${KV_APT_LOCK_WAIT:-900}
apt_errors=$(mktemp)
trap 'rm -f "$apt_errors"' EXIT
apt_get() {
  local deadline=$((SECONDS + lock_wait)) rc
  while true; do
    rc=0
    # Through env, because sudo would drop a plain variable assignment.
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" 2> >(tee "$apt_errors" >&2) || rc=$?
    wait
    if [ "$rc" -eq 0 ] || [ "$SECONDS" -ge "$deadline" ] || ! grep -q -i "lock" "$apt_errors"; then
      return "$rc"
    fi
    echo "The package manager is busy; trying again in 10 s." >&2
    sleep 10
  done
}

echo "Installing: ${missing[*]}"
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
