#!/usr/bin/env bash
# Idle cost with nothing connected. Starts the built program and, as its floor, the bare framework
# window (bench/BareWindowApp.cpp) side by side under a virtual display, each with empty settings
# folders of its own, lets them settle, then compares the processor time each uses over the same
# seconds (user and system time of all its threads, from /proc/<pid>/stat) and counts the program's
# looks at the MIDI devices and the ALSA sequencer opens among them. Builds nothing.
#
# Usage: scripts/check-idle.sh [seconds]         (measured seconds, default 20; 5 more to settle)
#   KV_IDLE_PROGRAM      the program   (default: build/KelvarinUtility_artefacts/<type>/Kelvarin Utility)
#   KV_IDLE_BARE         the floor     (default: build/bench/kv_bare_window_artefacts/<type>/Bare Window)
#   KV_BUILD_TYPE        <type> above  (default: Debug)
#   KV_IDLE_MAX_PERCENT  the most of one core the program may use idle beyond the bare window's
#                        (default: 0.5)
#   KV_IDLE_SETTLE       seconds to settle before measuring (default: 5)
# Fails when the program uses more than that, looks at the MIDI devices more than twice per 400 ms
# (the port check's period), ends early, or is not the first instance (another one holds the lock).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
type=${KV_BUILD_TYPE:-Debug}
program=${KV_IDLE_PROGRAM:-$here/build/KelvarinUtility_artefacts/$type/Kelvarin Utility}
bare=${KV_IDLE_BARE:-$here/build/bench/kv_bare_window_artefacts/$type/Bare Window}
maxPercent=${KV_IDLE_MAX_PERCENT:-0.5}
settle=${KV_IDLE_SETTLE:-5}

for executable in "$program" "$bare"; do
  if [ ! -x "$executable" ]; then
    echo "check-idle: $executable is not built." >&2
    exit 2
  fi
done

. "$here/scripts/virtual-display.sh"
if [ -z "${KV_CHECK_IDLE_INNER:-}" ]; then
  KV_CHECK_IDLE_INNER=1 exec xvfb-run -a -s "$kv_display_server_args" "$0" "$@"
fi
if ! kv_display_accepts; then
  echo "check-idle: the display $DISPLAY did not accept xdpyinfo's connection within 10 s; nothing was measured." >&2
  exit 1
fi

work=$(mktemp -d)
pids=()

finish() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap finish EXIT

# Starts $2 with a home of its own under $work/$1; its output goes to $work/$1/output.log.
launch() {
  local name=$1 executable=$2 home=$work/$1
  mkdir -p "$home/.config"
  HOME=$home XDG_CONFIG_HOME=$home/.config KV_MIDI_QUESTION_LOG=$home/midi-questions.log \
    "$executable" </dev/null >"$home/output.log" 2>&1 &
  pids+=($!)
}

# User and system clock ticks of all the process's threads; the name field may hold blanks.
ticks() {
  sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}

# How many lines of the file match: count FILE GREP-ARGUMENTS...
count() {
  local file=$1; shift
  if [ -f "$file" ]; then grep -c "$@" "$file" || true; else echo 0; fi
}

launch program "$program"
launch bare "$bare"
programPid=${pids[0]}
barePid=${pids[1]}
questions=$work/program/midi-questions.log

sleep "$settle"
for pid in "$programPid" "$barePid"; do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "check-idle: a program ended while settling; its output:" >&2
    cat "$work"/*/output.log >&2
    exit 1
  fi
done

if grep -q "Another instance" "$work/program/output.log"; then
  echo "check-idle: another instance of the program holds its lock, so this one leaves the devices alone; stop it first." >&2
  exit 1
fi

programStart=$(ticks "$programPid"); bareStart=$(ticks "$barePid")
looksStart=$(count "$questions" -e ""); opensStart=$(count "$questions" -v -e "no MIDI system")
sleep "$seconds"
programEnd=$(ticks "$programPid"); bareEnd=$(ticks "$barePid")
looksEnd=$(count "$questions" -e ""); opensEnd=$(count "$questions" -v -e "no MIDI system")

hz=$(getconf CLK_TCK)
percent() { awk -v t="$1" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.2f", 100 * t / hz / s }'; }
programPercent=$(percent $((programEnd - programStart)))
barePercent=$(percent $((bareEnd - bareStart)))
excessPercent=$(awk -v p="$programPercent" -v b="$barePercent" 'BEGIN { printf "%.2f", p - b }')
looks=$((looksEnd - looksStart))
opens=$((opensEnd - opensStart))
mostLooks=$((2 * (seconds * 1000 / 400 + 1)))

echo "Idle for $seconds s with nothing connected:"
echo "  program      $programPercent % of a core, $excessPercent % beyond the floor"
echo "  bare window  $barePercent % of a core (the floor)"
echo "  MIDI device looks: $looks (at most $mostLooks), ALSA sequencer opens among them: $opens"
if grep -q "No MIDI system is available" "$work/program/output.log"; then
  echo "  (no MIDI system on this machine: the program said so once and opens no sequencer)"
fi

failed=0
if awk -v p="$excessPercent" -v m="$maxPercent" 'BEGIN { exit !(p > m) }'; then
  echo "check-idle: the program uses more than $maxPercent % of a core idle beyond the bare window." >&2
  failed=1
fi
if [ "$looks" -gt "$mostLooks" ]; then
  echo "check-idle: the program looks at the MIDI devices more often than the port check." >&2
  failed=1
fi
exit $failed
