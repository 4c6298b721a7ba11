#!/usr/bin/env bash
# Checks the built program as a user meets it, where only the running program can show it:
#   - with no display (DISPLAY unset, or naming one that does not exist) it says so in one line
#     and ends with status 1, without crashing;
#   - SIGTERM (logout, `kill`), SIGHUP (a closed terminal) and SIGINT (Ctrl+C) close it as its
#     window's close does: status 0, and settings changed shortly before are saved, at once even
#     while an update check waits for a server that never answers; a signal at any moment of the
#     start, from before the libraries it uses start, or of the quit gives status 0 too;
#   - a quit during a progress window (the start's import of a library file) ends it, also when
#     the work never ends: the windows leave the display at once, and it ends within 10 s with its
#     final save and status 0;
#   - under a window manager (openbox) the window keeps its limits and its proportions when
#     resized or maximised, and its close button ends it, also when the close comes the moment
#     the window appears (ten times, with an update check due);
#   - every window carries its name as the desktop reads it (wmctrl -l: the splash and the
#     import's progress window too), the main window is closed by its name (wmctrl -c) with its
#     final save and status 0, and so it is by a window manager started after its window appeared;
#     the splash closed from the desktop (wmctrl -c) ends it too, status 0, no main window after it;
#   - a settings file of one very long value does not hold the start up;
#   - losing the display, at moments of the start's first second or once the window is up, says
#     so in one line and ends with status 1, having written what was still to be saved;
#   - what it puts in the temp folder goes with it, also on the ends that leave work behind or
#     lose the display (each start has a temp folder of its own, $config/tmp);
#   - a final save whose sync never returns is given up after 20 s on each of those ends: one
#     line, status 2, the settings file as it was, and the next start removes the temporary file;
#     one onto a slow disk that gets on (10 MB at 300 KB a second, under half a megabyte at
#     15 KB a second, or 1.2 MB on one that slows down to 15 KB a second after 300 KB) is waited
#     for: status 0;
#     so is a start that keeps a damaged list's text aside while every flush in the settings
#     folder never returns: SIGTERM, SIGINT and the display lost end it within 25 s with status 2
#     and the line, and the next start removes what every write cut short left; and so is a start
#     that moves a plug-in state into its own file while making files and folders there never
#     returns either, the line naming the state file too;
#   - a second copy started on the settings folder of a first one that runs shows its notice,
#     writes nothing there and ends with status 0; started while the first is held in its start's
#     import of a library file, it shows only its notice at once, reads no library file and takes
#     no lock of the foot controller's;
#   - started with SIGHUP ignored (as under `nohup`), SIGHUP leaves it running; SIGTERM quits it.
# Usage: scripts/check-program.sh [PROGRAM]   (default: the Debug build in build/)
# Each start gets a settings folder of its own (but the second copy's). Exits non-zero when a check fails. A picture of
# the resized window is left in the program's build folder, in screenshots/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-"$here/build/KelvarinUtility_artefacts/${KV_BUILD_TYPE:-Debug}/Kelvarin Utility"}

if [ ! -x "$program" ]; then
  echo "check-program: no program at $program; build it first." >&2
  exit 1
fi

. "$here/scripts/virtual-display.sh"

# A failure that followed a display not taking a client's connection says so: it is the display's,
# not the program's. A note left before a check that passed all the same is shown with it.
failures=0
fail() {
  local cause
  cause=$(kv_display_notes_take)
  [ -n "$cause" ] || cause=$(program_could_not_open_display)
  echo "check-program: FAILED: $*${cause:+, as $cause}" >&2
  failures=$((failures + 1))
}
# When the program of the check said it could not open the display the checks run on (never ended
# on purpose), whether that display took connections then: if not, it is the display's doing.
program_could_not_open_display() {
  [ -n "${KV_CHECK_PROGRAM_INNER:-}" ] && [ -n "${config:-}" ] || return 0
  grep -qsF "no display could be opened (DISPLAY is \"$DISPLAY\")" "$config"/*.log || return 0
  if kv_display_accepts "$DISPLAY"; then
    echo "the program could not open the display $DISPLAY, which accepts xdpyinfo's connection"
  else
    echo "the display $DISPLAY did not accept the program's connection, nor xdpyinfo's within 10 s"
  fi
}
pass() {
  local cause
  cause=$(kv_display_notes_take)
  echo "check-program: ok: $*"
  [ -z "$cause" ] || echo "check-program: (though $cause)" >&2
}

# The helper clients that look at the display and act on it go through kv_x_client, which starts
# one again while the display does not take its connection.
xwininfo() { kv_x_client xwininfo "$@"; }
xprop() { kv_x_client xprop "$@"; }
xdotool() { kv_x_client xdotool "$@"; }
wmctrl() { kv_x_client wmctrl "$@"; }
import() { kv_x_client import "$@"; }

# The program leaves a quit signal it was started with ignored, and a script's background jobs start
# with Ctrl+C ignored (as may this script): the checks that send the quit signals start it with the
# three as a terminal gives them.
as_from_a_terminal=(env --default-signal=TERM,HUP,INT)

# Runs the program in the background with a fresh settings folder and temp folder of its own; sets
# $pid, $config.
start_program() {
  config=$(mktemp -d)
  mkdir "$config/tmp"
  TMPDIR="$config/tmp" XDG_CONFIG_HOME="$config" "${as_from_a_terminal[@]}" "$program" >"$config/out.log" 2>&1 &
  pid=$!
}

# The program's exit status, or 124 when it is still running after $1 seconds (it is then killed).
wait_for_exit() {
  local deadline=$((SECONDS + $1))
  while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return 124
  fi
  local status=0
  wait "$pid" || status=$?
  return "$status"
}

# The X id of the program's main window once it is shown, within 60 s (a Debug build is slow).
# Windows of the same name come and go before it: the splash, at 440x800, and the window's first
# form, 128x128, replaced at once by one with the desktop's own title bar.
main_window() {
  local deadline=$((SECONDS + 60)) id
  while [ "$SECONDS" -lt "$deadline" ] && kill -0 "$pid" 2>/dev/null; do
    for id in $(xwininfo -root -tree 2>/dev/null | grep '"Kelvarin Utility": (' | grep -v ' 440x800+' \
                  | awk '{ split($NF == "" ? $0 : $(NF-1), size, "[x+]"); if (size[1] >= 200 && size[2] >= 150) print $1 }'); do
      if xwininfo -id "$id" 2>/dev/null | grep -q "IsViewable"; then
        echo "$id"
        return 0
      fi
    done
    sleep 0.05
  done
  return 1
}

settings_file() { echo "$config/KelvarinUtility_64/Kelvarin Utility.settings"; }

# What an ended start left in its temp folder, one name a line: nothing, however it ended.
left_in_temp() { find "$config/tmp" -mindepth 1 -maxdepth 2 -printf '%P\n' 2>/dev/null | head -n 3; }

if [ -z "${KV_CHECK_PROGRAM_INNER:-}" ]; then
  # 1. No display. A display number that nothing serves.
  absent=90
  while [ -e "/tmp/.X11-unix/X$absent" ] || [ -e "/tmp/.X$absent-lock" ]; do absent=$((absent + 1)); done

  for display in "" ":$absent"; do
    config=$(mktemp -d)
    status=0
    if [ -z "$display" ]; then
      what="with DISPLAY unset"
      # Then the framework opens :0, which another program of this machine may serve: the case
      # runs where none can be reached (a network and a socket folder of its own), or where
      # that cannot be had, only while no :0 is served.
      if unshare -n -m true 2>/dev/null; then
        env -u DISPLAY XDG_CONFIG_HOME="$config" unshare -n -m sh -c \
          '[ ! -d /tmp/.X11-unix ] || mount -t tmpfs tmpfs /tmp/.X11-unix || exit 99; exec timeout 60 "$0"' "$program" \
          >"$config/out.log" 2>"$config/err.log" || status=$?
      elif [ -e /tmp/.X11-unix/X0 ] || [ -e /tmp/.X0-lock ]; then
        pass "$what: not checked, as this machine serves :0, which the framework opens when DISPLAY is unset"
        rm -rf "$config"
        continue
      else
        env -u DISPLAY XDG_CONFIG_HOME="$config" timeout 60 "$program" >"$config/out.log" 2>"$config/err.log" || status=$?
      fi
    else
      DISPLAY="$display" XDG_CONFIG_HOME="$config" timeout 60 "$program" >"$config/out.log" 2>"$config/err.log" || status=$?
      what="with DISPLAY=$display, which does not exist"
    fi
    said=$(grep -c "no display could be opened" "$config/err.log" || true)
    if [ "$status" -eq 1 ] && [ "$said" -eq 1 ]; then
      pass "$what: \"$(grep "no display could be opened" "$config/err.log")\", status 1"
    else
      fail "$what: status $status (1 expected), the line about the display $said times; it wrote:"
      sed 's/^/    /' "$config/err.log" | tail -n 5 >&2
    fi
    if [ -d "$config/KelvarinUtility_64" ]; then
      fail "$what: it made its settings folder, so it went further than it should have"
    fi
    rm -rf "$config"
  done

  # A quit signal the moment the libraries the program uses start, before any of its own static
  # objects are built: a library loaded first raises it from its initialiser. Only the system's
  # loader comes before that moment.
  if command -v cc >/dev/null 2>&1; then
    early=$(mktemp -d)
    printf '%s\n' '#include <signal.h>' '#include <stdlib.h>' \
      '__attribute__((constructor)) static void raiseAtLoad(void) { raise(atoi(getenv("KV_RAISE_AT_LOAD"))); }' \
      | cc -shared -fPIC -x c -o "$early/raise.so" - 
    taken=0
    for sig in TERM HUP INT; do
      status=0
      timeout 60 "${as_from_a_terminal[@]}" -u DISPLAY XDG_CONFIG_HOME="$early" KV_RAISE_AT_LOAD="$(kill -l "$sig")" \
        LD_PRELOAD="$early/raise.so" "$program" >"$early/out.log" 2>&1 || status=$?
      if [ "$status" -eq 0 ]; then taken=$((taken + 1))
      else fail "SIG$sig as the libraries start: status $status (0 expected: the program's handler was not in place yet)"; fi
    done
    [ "$taken" -eq 3 ] && pass "SIGTERM, SIGHUP and SIGINT as the libraries start, before any object of the program is built: status 0"
    rm -rf "$early"
  else
    echo "check-program: no C compiler (cc); the quit signal as the libraries start is left out." >&2
  fi

  # The rest under a virtual display of its own.
  status=0
  KV_CHECK_PROGRAM_INNER=1 xvfb-run -a -s "$kv_display_server_args" "$0" "$program" || status=$?
  [ "$status" -eq 0 ] || failures=$((failures + status))
  if [ "$failures" -ne 0 ]; then
    echo "check-program: $failures check(s) failed." >&2
    exit 1
  fi
  exit 0
fi

# Nothing is started on the display before it takes connections.
if ! kv_display_accepts; then
  fail "the display $DISPLAY did not accept xdpyinfo's connection within 10 s; nothing was checked on it"
  exit "$failures"
fi

# 2. The quit signals. A start's changes of the settings (the lists last selected, the version, the
# patch lists) wait to be written until the automatic update check ends, the check's time among
# them. The check is held in flight here by a proxy that takes the connection and never answers,
# as a slow network would hold it, so that the signal finds all of the start's changes still to be
# saved: the quit path must write them, at once, and the unfinished check's time must not be among
# them. The same proxy holds the checks of the later starts.
silent_proxy() {
  python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1], flush=True)
held = []
while True:
    held.append(s.accept()[0])
' >"$1" &
  proxy=$!
  local deadline=$((SECONDS + 10))
  while [ ! -s "$1" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
}
stored_keys() { grep -o 'name="[A-Za-z0-9]*"' "$(settings_file)" 2>/dev/null | sort -u | tr '\n' ' ' || true; }
# Whether the stored keys $1 hold what every start stores.
holds_the_starts_changes() { grep -q 'name="KelvarinVersion"' <<<"$1" && grep -q 'name="masterPatchList"' <<<"$1"; }
now_ms() { date +%s%3N; }
proxy_port=$(mktemp)
silent_proxy "$proxy_port"
export https_proxy="http://127.0.0.1:$(cat "$proxy_port")"
trap 'kill "$proxy" 2>/dev/null || true; rm -f "$proxy_port"' EXIT

start_program
if ! window=$(main_window); then
  fail "the program showed no window within 60 s (SIGTERM check)"
else
  # Held still while the file is read and the signal sent: whatever it writes afterwards, it
  # writes after the signal came.
  kill -STOP "$pid"
  before=$(stored_keys)
  kill -TERM "$pid"
  signalled=$(now_ms)
  kill -CONT "$pid"
  status=0
  wait_for_exit 30 || status=$?
  took=$(( $(now_ms) - signalled ))
  after=$(stored_keys)
  if [ "$status" -ne 0 ]; then
    fail "SIGTERM: status $status (0 expected: the quit path ran)"
  elif [ -n "$before" ]; then
    fail "SIGTERM: the start's changes were written while the update check was still running (keys: $before)"
  elif ! holds_the_starts_changes "$after"; then
    fail "SIGTERM: status 0, but what the start stored was not saved (keys: $after)"
  elif grep -q 'name="lastCheckForUpdateTime"' <<<"$after"; then
    fail "SIGTERM: the update check it broke off was stored as done"
  elif [ "$took" -gt 3000 ]; then
    fail "SIGTERM: it ended ${took} ms after the signal, held up by the update check (1 s and the final save at most)"
  elif [ -n "$(left_in_temp)" ]; then
    fail "SIGTERM: it left in the temp folder: $(left_in_temp | tr '\n' ' ')"
  else
    pass "SIGTERM: status 0 after ${took} ms, with an update check waiting, and the start's changes, still to be saved when it came, were saved, nothing left in its temp folder"
  fi
fi
rm -rf "$config"

start_program
if ! window=$(main_window); then
  fail "the program showed no window within 60 s (SIGHUP check)"
else
  kill -HUP "$pid"
  status=0
  wait_for_exit 30 || status=$?
  if [ "$status" -eq 0 ]; then pass "SIGHUP: status 0"; else fail "SIGHUP: status $status (0 expected)"; fi
fi
rm -rf "$config"

# A signal at any moment of the start gives status 0: before anything is built (nothing to save),
# while the engine is built, once the window is up. And signals that keep coming until it has
# ended find the quit path still running, not the default action.
failed_before=$failures
program_file=$(readlink -f "$program")
for delay in 0 0.01 0.03 0.06 0.1 0.3 1.2; do
  start_program
  # From the first moment its handlers are in place (before the libraries it uses start); one
  # that never puts them in place is sent the signal all the same, and fails below. Until the
  # program is started in it, the process is still the shell that forked it, which catches the
  # signal too: on a busy machine a look fell there, and the signal came as the loader ran.
  deadline=$((SECONDS + 60))
  until [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program_file" ] \
        && caught=$(awk '/^SigCgt:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) && [ -n "$caught" ] && (( 0x$caught & 0x4000 )); do
    kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ] || break
  done
  sleep "$delay"
  kill -TERM "$pid" 2>/dev/null || true
  status=0
  wait_for_exit 30 || status=$?
  [ "$status" -eq 0 ] || fail "SIGTERM ${delay} s after the start: status $status (0 expected)"
  rm -rf "$config"
done
[ "$failures" -eq "$failed_before" ] && pass "SIGTERM at seven moments of the start, from the first moment its handler is in place to the window: status 0"

start_program
if ! window=$(main_window); then
  fail "the program showed no window within 60 s (signals until the end)"
else
  while kill -TERM "$pid" 2>/dev/null; do sleep 0.02; done
  status=0
  wait_for_exit 30 || status=$?
  if [ "$status" -eq 0 ]; then pass "SIGTERM every 20 ms until it had ended: status 0"
  else fail "SIGTERM every 20 ms until it had ended: status $status (0 expected)"; fi
fi
rm -rf "$config"

# A quit during a progress window: the start imports a library file from the settings folder,
# here a named pipe held open by a writer that writes nothing, so that the import's read waits
# until the writer goes. Starts the program over it; sets $config, $writer and $pid.
start_importing_pipe() {
  config=$(mktemp -d)
  mkdir -p "$config/KelvarinUtility_64"
  mkdir "$config/tmp"
  mkfifo "$config/KelvarinUtility_64/Waiting.kvlib"
  sleep 600 >"$config/KelvarinUtility_64/Waiting.kvlib" &
  writer=$!
  TMPDIR="$config/tmp" XDG_CONFIG_HOME="$config" "${as_from_a_terminal[@]}" "$program" >"$config/out.log" 2>&1 &
  pid=$!
}
stop_writer() {
  kill "$writer" 2>/dev/null || true
  wait "$writer" 2>/dev/null || true
}
# Whether process $1 has the library file open.
reads_library_file() { ls -l "/proc/$1/fd" 2>/dev/null | grep -q "Waiting.kvlib"; }
# Whether process $1 reads it within 60 s.
comes_to_read_library_file() {
  local deadline=$((SECONDS + 60))
  until reads_library_file "$1" || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.05; done
  reads_library_file "$1"
}

# SIGTERM while the window's work waits; the work, which has no Cancel, then ends (the writer goes),
# and so must the program.
start_importing_pipe
if ! comes_to_read_library_file "$pid"; then
  fail "the start did not read the library file within 60 s (progress window check)"
  kill -KILL "$pid" 2>/dev/null || true
else
  sleep 0.3
  kill -TERM "$pid"
  signalled=$(now_ms)
  sleep 0.3
  stop_writer
  status=0
  wait_for_exit 30 || status=$?
  if [ "$status" -eq 0 ]; then pass "SIGTERM during the import's progress window: status 0, $(( $(now_ms) - signalled )) ms after the signal (the work let go of 300 ms after it)"
  else fail "SIGTERM during the import's progress window: status $status (0 expected)"; fi
fi
stop_writer
rm -rf "$config"

# The same with work that never ends: the pipe is held open and never written to, as a stalled
# network file system holds a read. Each quit signal hides the windows at once (the message thread
# then waits for the work a while), and the program ends within 10 s, its start's changes saved,
# leaving the work behind.
shown_windows() {
  local id count=0
  for id in $(xwininfo -root -tree 2>/dev/null | grep '"Kelvarin Utility")' | awk '{ print $1 }'); do
    if xwininfo -id "$id" 2>/dev/null | grep -q "IsViewable"; then count=$((count + 1)); fi
  done
  echo "$count"
}
for sig in TERM HUP INT; do
  start_importing_pipe
  deadline=$((SECONDS + 60))
  until { ls -l "/proc/$pid/fd" 2>/dev/null | grep -q "Waiting.kvlib" && [ "$(shown_windows)" -ge 2 ]; } || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.05; done
  if [ "$(shown_windows)" -lt 2 ]; then
    fail "SIG$sig while the work never ends: no progress window over the splash within 60 s"
    kill -KILL "$pid" 2>/dev/null || true
  else
    kill "-$sig" "$pid"
    signalled=$(now_ms)
    until [ "$(shown_windows)" -eq 0 ] || [ $(( $(now_ms) - signalled )) -ge 5000 ]; do sleep 0.02; done
    hidden=$(( $(now_ms) - signalled ))
    status=0
    wait_for_exit 15 || status=$?
    took=$(( $(now_ms) - signalled ))
    after=$(stored_keys)
    if [ "$hidden" -ge 1000 ]; then
      fail "SIG$sig while the work never ends: the windows were still on the display ${hidden} ms after the signal"
    elif [ "$status" -ne 0 ]; then
      fail "SIG$sig while the work never ends: status $status (0 expected; 124: still running 15 s later)"
    elif [ "$took" -gt 10000 ]; then
      fail "SIG$sig while the work never ends: it ended ${took} ms after the signal (10 s at most)"
    elif ! holds_the_starts_changes "$after"; then
      fail "SIG$sig while the work never ends: status 0, but what the start stored was not saved (keys: $after)"
    elif [ -n "$(left_in_temp)" ]; then
      fail "SIG$sig while the work never ends: it left in the temp folder: $(left_in_temp | tr '\n' ' ')"
    else
      pass "SIG$sig while the work never ends: the windows gone after ${hidden} ms, status 0 after ${took} ms, the start's changes saved, nothing left in its temp folder"
    fi
  fi
  stop_writer
  rm -rf "$config"
done

# A second copy started while the first is held in its start's import of that pipe: the first holds
# the single-instance lock from before its import, so the second shows only its notice at once; it
# neither opens the library file nor puts up a window of its own over the first's, and takes no
# lock of the foot controller's.
# The windows process $1 shows, one id a line; with $2 (as 300x174), those of that size alone.
windows_of() {
  local id
  for id in $(xwininfo -root -tree 2>/dev/null | grep '"Kelvarin Utility")' | grep -e "${2:+ $2+}" | awk '{ print $1 }'); do
    if xwininfo -id "$id" 2>/dev/null | grep -q "IsViewable" && xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q "= $1\$"; then
      echo "$id"
    fi
  done
}
# Whether process $1 shows the notice ("Kelvarin In Use", 300x174) within 60 s.
shows_notice() {
  local deadline=$((SECONDS + 60))
  until [ -n "$(windows_of "$1" 300x174)" ] || [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$1" 2>/dev/null; do sleep 0.05; done
  [ -n "$(windows_of "$1" 300x174)" ]
}
# Whether process $1 holds a lock on the file $2 (/proc/locks names the holder and the file's inode).
holds_lock() {
  local inode
  inode=$(stat -c %i "$2" 2>/dev/null) || return 1
  awk -v pid="$1" -v inode="$inode" '$5 == pid && $6 ~ (":" inode "$") { found = 1 } END { exit !found }' /proc/locks
}
foot_lock=/var/tmp/juceAppLock_StompelUtility
[ -d /var/tmp ] || foot_lock=/tmp/juceAppLock_StompelUtility
start_importing_pipe
first=$pid
if ! comes_to_read_library_file "$first"; then
  fail "the start did not read the library file within 60 s (second copy during the import check; another process of the program may hold its lock)"
  kill -KILL "$first" 2>/dev/null || true
else
  TMPDIR="$config/tmp" XDG_CONFIG_HOME="$config" "${as_from_a_terminal[@]}" "$program" >"$config/second.log" 2>&1 &
  second=$!
  noticed=0
  shows_notice "$second" && noticed=1
  # What it does, it does within a moment of its notice.
  sleep 1
  opened=0
  reads_library_file "$second" && opened=1
  locked=0
  holds_lock "$second" "$foot_lock" && locked=1
  # The first holds it from before its import: were it not found there, the look at the second's
  # would find nothing whatever the second did.
  first_locked=0
  holds_lock "$first" "$foot_lock" && first_locked=1
  windows=$(windows_of "$second" | wc -l)
  if [ "$first_locked" -ne 1 ]; then
    fail "a second copy during the first's import: the first holds no lock on $foot_lock, so the second's could not be looked at"
  elif [ "$noticed" -ne 1 ]; then
    fail "a second copy during the first's import: no notice within 60 s$([ "$opened" -eq 1 ] && echo "; it reads the library file the first is importing")"
  elif [ "$opened" -eq 1 ]; then
    fail "a second copy during the first's import reads the library file the first is importing"
  elif [ "$locked" -eq 1 ]; then
    fail "a second copy during the first's import holds the foot controller's lock ($foot_lock)"
  elif [ "$windows" -ne 1 ]; then
    fail "a second copy during the first's import shows $windows windows a second after its notice (its notice alone expected)"
  else
    pass "a second copy during the first's import of a library file: only its notice, the file not opened, no lock of the foot controller's"
  fi
  pid=$second
  kill -TERM "$second" 2>/dev/null || true
  status=0
  wait_for_exit 30 || status=$?
  [ "$status" -eq 0 ] || fail "a second copy during the first's import: status $status at its quit (0 expected)"
  pid=$first
  kill -TERM "$first" 2>/dev/null || true
  stop_writer
  wait_for_exit 30 || true
fi
stop_writer
rm -rf "$config"

# 3. Resizing under a window manager.
# Starts the window manager (openbox) on $DISPLAY, with the system's data folders: its theme is
# there whatever XDG_DATA_DIRS says, and without a theme it ends at once. Sets $wm; true once it
# runs, within 10 s. One the display did not take is started again meanwhile; its output goes to
# $wm_log.
start_window_manager() {
  local deadline=$((SECONDS + 10))
  wm_root_before=$(root_properties)
  while :; do
    XDG_DATA_DIRS=/usr/local/share:/usr/share openbox --sm-disable >"$wm_log" 2>&1 &
    wm=$!
    until window_manager_runs || ! kill -0 "$wm" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; do
      sleep 0.05
    done
    window_manager_runs && return 0
    kill -0 "$wm" 2>/dev/null && return 1
    wait "$wm" 2>/dev/null || true
    kv_refused_connection "$wm_log" && [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
# Whether a window manager runs: the root names its check window, which names itself. One that
# ended leaves the root naming a window that is gone, on a display that outlives its clients.
window_manager_runs() {
  local id
  id=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | awk '/window id/ { print $NF }')
  [ -n "$id" ] && xprop -id "$id" _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id # $id\$"
}
# Ends the window manager, and takes off the root what it left there (a check window's name, its
# desktops, a work area): the display outlives it, and the checks after it are for a desktop
# without one.
stop_window_manager() {
  local name
  [ -n "${wm:-}" ] || return 0
  kill "$wm" 2>/dev/null || true
  wait "$wm" 2>/dev/null || true
  wm=""
  for name in $(comm -13 <(echo "$wm_root_before") <(root_properties)); do
    xprop -root -remove "$name" 2>/dev/null || true
  done
}
# The names of the root window's properties, one a line.
root_properties() { xprop -root 2>/dev/null | sed -n 's/^\([A-Za-z0-9_]*\)(.*/\1/p' | sort -u; }
# Why start_window_manager found none running, the window manager described as $1: the display's
# doing or the window manager's.
no_window_manager() {
  if ! kill -0 "$wm" 2>/dev/null && kv_refused_connection "$wm_log"; then
    echo "the display ${DISPLAY:-} did not accept the connection of $1 within 10 s"
  else
    echo "$1 is not running$(kill -0 "$wm" 2>/dev/null || echo ": it ended at once")"
  fi
}
wm_log=$(mktemp)
if ! start_window_manager; then
  fail "$(no_window_manager "the window manager (openbox)"); the checks under it are left out. It wrote:"
  sed 's/^/    /' "$wm_log" | tail -n 5 >&2
else
  # A close the moment the window appears, while the start's update check waits: the close must
  # take effect whenever it comes, not wait for the next event from the display.
  closed=0
  for try in 1 2 3 4 5 6 7 8 9 10; do
    start_program
    if ! window=$(main_window); then
      fail "the program showed no window within 60 s (close at once, try $try)"
    else
      wmctrl -i -c "$window"
      status=0
      wait_for_exit 10 || status=$?
      if [ "$status" -eq 0 ]; then closed=$((closed + 1))
      else fail "closed the moment its window appeared (try $try): status $status (0 expected; 124: still running 10 s later)"; fi
    fi
    rm -rf "$config"
  done
  [ "$closed" -eq 10 ] && pass "closed the moment its window appeared, with an update check waiting: ended each of 10 times, status 0"

  start_program
  if ! window=$(main_window); then
    fail "the program showed no window within 60 s (window manager check)"
  else
    sleep 1
    size() { xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }'; }
    read -r first_width first_height <<<"$(size)"
    if [ "$first_width" -lt 400 ]; then
      echo "check-program: another process of the program holds its single-instance lock; the window check is left out." >&2
    else
      hints=$(xprop -id "$window" WM_NORMAL_HINTS)
      for hint in "program specified minimum size: 220 by 400" "program specified minimum aspect ratio: 440/822" \
                  "program specified maximum aspect ratio: 440/822"; do
        if ! grep -q "$hint" <<<"$hints"; then fail "the window manager was not told \"$hint\""; fi
      done
      read -r screen_width screen_height <<<"$(xwininfo -root | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }')"

      check_size() {
        local what=$1 w h
        read -r w h <<<"$(size)"
        if [ -z "$w" ] || [ -z "$h" ]; then
          fail "$what: the window's size could not be read"
        elif [ "$w" -lt 220 ] || [ "$h" -lt 400 ] || [ "$w" -gt "$screen_width" ] || [ "$h" -gt "$screen_height" ]; then
          fail "$what: the window is ${w}x${h}, beyond its limits (220x400 to the screen, ${screen_width}x${screen_height})"
        elif [ $((w * 822 * 100 / (h * 440))) -lt 97 ] || [ $((w * 822 * 100 / (h * 440))) -gt 103 ]; then
          fail "$what: the window is ${w}x${h}, not in the proportions 440:822"
        else
          pass "$what: ${w}x${h}"
        fi
      }

      xdotool windowsize "$window" 1200 300; sleep 1; check_size "resized to 1200x300"
      xdotool windowsize "$window" 50 50; sleep 1; check_size "resized to 50x50"
      wmctrl -i -r "$window" -b add,maximized_vert,maximized_horz; sleep 1; check_size "maximised"

      shots="$here/build/screenshots"
      mkdir -p "$shots"
      import -window root "$shots/program-maximised.png" 2>/dev/null || true
    fi

    # Closed from the window manager, as from its title bar's close button.
    wmctrl -i -c "$window"
    status=0
    wait_for_exit 30 || status=$?
    if [ "$status" -eq 0 ]; then pass "closed by the window manager: status 0"; else fail "closed by the window manager: status $status (0 expected)"; fi
  fi
  rm -rf "$config"
fi
stop_window_manager
rm -f "$wm_log"

# 4. A settings file holding one very long value (here 32 MB) is read in time that grows with its
# length, not with its square: the window comes as it would over a small file, give or take the
# reading. Read piece by piece, such a value kept the splash up for minutes.
start_with_long_value() {
  config=$(mktemp -d)
  mkdir -p "$config/KelvarinUtility_64"
  python3 - "$(settings_file)" <<'PY'
import random, sys
random.seed(1)
letters = bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(1 << 16))
with open(sys.argv[1], "wb") as f:
    f.write(b'<?xml version="1.0" encoding="UTF-8"?>\r\n\r\n<PROPERTIES>\r\n  <VALUE name="long" val="')
    for _ in range(512):
        f.write(letters)
    f.write(b'"/>\r\n</PROPERTIES>\r\n')
PY
  started=$SECONDS
  XDG_CONFIG_HOME="$config" "${as_from_a_terminal[@]}" "$program" >"$config/out.log" 2>&1 &
  pid=$!
}
start_with_long_value
if ! window=$(main_window); then
  fail "a settings file of one 32 MB value: no window within 60 s"
else
  took=$((SECONDS - started))
  if [ "$took" -le 30 ]; then pass "a settings file of one 32 MB value: the window came after ${took} s"
  else fail "a settings file of one 32 MB value: the window came after ${took} s (30 s at most)"; fi
  if grep -q "damaged" "$config/out.log"; then fail "a settings file of one 32 MB value was taken for a damaged one"; fi
  kill -TERM "$pid"
  wait_for_exit 60 || true
fi
rm -rf "$config"

# 5. The display goes away (its server ends: killed here, it goes whatever its clients do).
# Started on a display server of its own, taking connections; sets $lost (its number) and $server.
start_display() {
  kv_start_display_server \
    || kv_display_note "the check's own display server ($kv_display) did not accept xdpyinfo's connection within 10 s"
  lost=${kv_display#:}
  server=$kv_server
}

# In the start's first moments, from before its first connection to the display to the window: it
# never crashes; it says in one line that no display could be opened (the server went before it
# looked) or that the connection was lost, and ends with status 1. The moments: as the program's
# first window appears (a moment after it connects), as the splash appears, and at shares of the
# first of these, before and after it, however fast this machine starts the program.
outcomes=""
first_ms=""
failed_before=$failures
for when in window splash 40 80 95 120; do
  start_display
  config=$(mktemp -d)
  mkdir "$config/tmp"
  DISPLAY=":$lost" TMPDIR="$config/tmp" XDG_CONFIG_HOME="$config" "$program" >"$config/out.log" 2>"$config/err.log" &
  pid=$!
  launched=$(now_ms)
  case "$when" in
    window|splash)
      [ "$when" = window ] && shape='"Kelvarin Utility")' || shape='"Kelvarin Utility").*440x800'
      deadline=$((SECONDS + 60))
      until DISPLAY=":$lost" xwininfo -root -tree 2>/dev/null | grep -q "$shape" || ! kill -0 "$pid" 2>/dev/null \
            || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.005; done
      moment=$(( $(now_ms) - launched ))
      [ "$when" = window ] && first_ms=$moment ;;
    *)
      moment=$(( first_ms * when / 100 ))
      sleep "$(printf '%d.%03d' $((moment / 1000)) $((moment % 1000)))" ;;
  esac
  kill "$server"
  wait "$server" 2>/dev/null || true
  status=0
  wait_for_exit 30 || status=$?
  missing=$(grep -c "no display could be opened" "$config/err.log" || true)
  said=$(grep -c "was lost" "$config/err.log" || true)
  if [ "$status" -ne 1 ] || [ $((missing + said)) -ne 1 ]; then
    fail "display lost ${moment} ms into the start: status $status (1 expected), the line about the display $((missing + said)) times (once expected); it wrote:"
    sed 's/^/    /' "$config/err.log" | grep -v "BadAtom" | tail -n 5 >&2
  fi
  [ -z "$(left_in_temp)" ] || fail "display lost ${moment} ms into the start: it left in the temp folder: $(left_in_temp | tr '\n' ' ')"
  outcomes="$outcomes ${moment} ms$([ "$said" -eq 1 ] && echo " lost" || echo " none"),"
  rm -rf "$config"
done
[ "$failures" -eq "$failed_before" ] && pass "display lost in the start's first moments, status 1 and one line each time (lost: the connection was lost; none: no display yet when it looked):${outcomes%,}"

# Once the window is up, while the start's changes wait for an update check: they are written,
# one line says what happened, and the status is 1.
start_display
config=$(mktemp -d)
mkdir "$config/tmp"
DISPLAY=":$lost" TMPDIR="$config/tmp" XDG_CONFIG_HOME="$config" "$program" >"$config/out.log" 2>"$config/err.log" &
pid=$!
if ! window=$(DISPLAY=":$lost" main_window); then
  fail "the program showed no window within 60 s (lost display check)"
else
  kill "$server"
  wait "$server" 2>/dev/null || true
  status=0
  wait_for_exit 30 || status=$?
  said=$(grep -c "was lost" "$config/err.log" || true)
  after=$(stored_keys)
  if [ "$status" -ne 1 ]; then
    fail "display lost: status $status (1 expected)"
  elif [ "$said" -ne 1 ]; then
    fail "display lost: the line saying so came $said times"
  elif ! holds_the_starts_changes "$after"; then
    fail "display lost: what the start stored was not saved (keys: $after)"
  elif [ -n "$(left_in_temp)" ]; then
    fail "display lost: it left in the temp folder: $(left_in_temp | tr '\n' ' ')"
  else
    pass "display lost: status 1, \"$(grep "was lost" "$config/err.log")\", and the start's changes were saved, nothing left in its temp folder"
  fi
fi
kill "$server" 2>/dev/null || true
rm -rf "$config"

# 5b. Windows the desktop names and closes. Every window of the program carries its name as the
# desktop reads it (wmctrl reads _NET_WM_NAME): the splash and the import's progress window, which
# have no title of their own, the program's name; and the main window is closed by its name, with
# its final save and status 0. Then on a display of its own whose window manager starts only once
# the window is up (a session that starts the program first): its close still ends the program
# through the quit, status 0 with the final save, not through the lost display's status 1.
# The names of the windows of process $pid the window manager lists, one a line.
listed_names() { wmctrl -lp 2>/dev/null | awk -v pid="$pid" '$3 == pid { $1 = $2 = $3 = $4 = ""; sub(/^ +/, ""); print }'; }
wm_log=$(mktemp)
if ! start_window_manager; then
  fail "$(no_window_manager "the window manager (openbox)"); the windows' names are left out. It wrote:"
  sed 's/^/    /' "$wm_log" | tail -n 5 >&2
else
  start_importing_pipe
  deadline=$((SECONDS + 60))
  until { ls -l "/proc/$pid/fd" 2>/dev/null | grep -q "Waiting.kvlib" && [ "$(listed_names | grep -c .)" -ge 2 ]; } || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.05; done
  names=$(listed_names)
  if [ "$(grep -c . <<<"$names")" -lt 2 ]; then
    fail "the splash and the import's progress window: the window manager listed $(grep -c . <<<"$names") window(s) of the program within 60 s (2 expected)"
  elif grep -qvx "Kelvarin Utility" <<<"$names"; then
    fail "the splash and the import's progress window are named \"$(tr '\n' '|' <<<"$names" | sed 's/|$//; s/|/", "/g')\" (\"Kelvarin Utility\" expected)"
  else
    pass "the splash and the import's progress window are named \"Kelvarin Utility\" as the desktop reads it"
  fi
  kill -TERM "$pid" 2>/dev/null || true
  stop_writer
  wait_for_exit 30 || true
  rm -rf "$config"

  # The splash closed from the desktop while the start's import holds it up (the work never ends):
  # the program ends as a close of its main window ends it, status 0 with the start's changes
  # saved, and its main window never comes.
  start_importing_pipe
  deadline=$((SECONDS + 60))
  splash=""
  until { reads_library_file "$pid" && splash=$(wmctrl -lpG 2>/dev/null | awk -v pid="$pid" '$3 == pid && $6 == 440 && $7 == 800 { print $1; exit }') \
          && [ -n "$splash" ]; } || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.05; done
  if [ -z "$splash" ]; then
    fail "the splash closed from the desktop: the window manager listed no splash (440x800) of the program within 60 s"
    kill -KILL "$pid" 2>/dev/null || true
  else
    wmctrl -i -c "$splash" || true
    closed=$(now_ms)
    main_came=""
    while kill -0 "$pid" 2>/dev/null && [ $(( $(now_ms) - closed )) -lt 15000 ]; do
      [ -n "$main_came" ] || main_came=$(wmctrl -lpG 2>/dev/null | awk -v pid="$pid" '$3 == pid && $7 >= 400 && ! ($6 == 440 && $7 == 800) { print $6 "x" $7; exit }')
      sleep 0.05
    done
    status=0
    wait_for_exit 1 || status=$?
    took=$(( $(now_ms) - closed ))
    if [ "$status" -ne 0 ]; then
      fail "the splash closed from the desktop (wmctrl -c): status $status (0 expected; 124: still running 15 s later)"
    elif [ -n "$main_came" ]; then
      fail "the splash closed from the desktop (wmctrl -c): its main window ($main_came) came all the same"
    elif ! holds_the_starts_changes "$(stored_keys)"; then
      fail "the splash closed from the desktop (wmctrl -c): status 0, but what the start stored was not saved (keys: $(stored_keys))"
    else
      pass "the splash closed from the desktop (wmctrl -c) during the start: no main window, status 0 after ${took} ms with the start's changes saved"
    fi
  fi
  stop_writer
  rm -rf "$config"

  start_program
  if ! window=$(main_window); then
    fail "the program showed no window within 60 s (closed by its name)"
  else
    names=$(listed_names)
    wmctrl -c "Kelvarin Utility" || true
    status=0
    wait_for_exit 30 || status=$?
    if [ "$names" != "Kelvarin Utility" ]; then
      fail "the main window is listed as \"$names\" (\"Kelvarin Utility\" expected)"
    elif [ "$status" -ne 0 ]; then
      fail "closed by its name (wmctrl -c \"Kelvarin Utility\"): status $status (0 expected; 124: still running 30 s later)"
    elif ! holds_the_starts_changes "$(stored_keys)"; then
      fail "closed by its name: status 0, but what the start stored was not saved (keys: $(stored_keys))"
    else
      pass "the main window is listed as \"Kelvarin Utility\", and closed by that name it ended with status 0 and its final save"
    fi
  fi
  rm -rf "$config"
fi
stop_window_manager

start_display
config=$(mktemp -d)
mkdir "$config/tmp"
DISPLAY=":$lost" TMPDIR="$config/tmp" XDG_CONFIG_HOME="$config" "${as_from_a_terminal[@]}" "$program" >"$config/out.log" 2>"$config/err.log" &
pid=$!
if ! window=$(DISPLAY=":$lost" main_window); then
  fail "the program showed no window within 60 s (a window manager started after it)"
elif ! DISPLAY=":$lost" start_window_manager; then
  fail "$(DISPLAY=":$lost" no_window_manager "the window manager (openbox) started after the window"); it wrote:"
  sed 's/^/    /' "$wm_log" | tail -n 5 >&2
else
  deadline=$((SECONDS + 10))
  until [ -n "$(DISPLAY=":$lost" listed_names)" ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.05; done
  names=$(DISPLAY=":$lost" listed_names)
  [ "$names" = "Kelvarin Utility" ] || fail "under a window manager started after it, the main window is listed as \"$names\" (\"Kelvarin Utility\" expected)"
  DISPLAY=":$lost" wmctrl -i -c "$window"
  status=0
  wait_for_exit 30 || status=$?
  if [ "$status" -ne 0 ]; then
    fail "closed by a window manager started after its window: status $status (0 expected; 1: it took the close for a lost display); it wrote:"
    sed 's/^/    /' "$config/err.log" | tail -n 5 >&2
  elif grep -q "was lost" "$config/err.log"; then
    fail "closed by a window manager started after its window: it said the display was lost"
  elif ! holds_the_starts_changes "$(stored_keys)"; then
    fail "closed by a window manager started after its window: status 0, but what the start stored was not saved (keys: $(stored_keys))"
  else
    pass "closed by a window manager started after its window: status 0 and its final save"
  fi
fi
DISPLAY=":$lost" stop_window_manager
kill -KILL "$pid" 2>/dev/null || true
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
rm -rf "$config" "$wm_log"

# 6. A final save that never returns: the settings folder stalls as a network home whose server
# went away does, here through a library loaded first that makes every flush of a file in the
# settings folder wait for ever (the first to stall is the backup copy's, which the final save
# waits behind). The quit, the display lost and the quit that leaves work behind each give the
# write up after 20 s without progress: one line naming the file and why, status 2, the settings
# file in place as it was; the next start removes the temporary files. One after the other, as a
# second copy of the program would only show the "in use" notice. Then the same library makes the
# disk slow instead: a save that gets on is waited for.
if ! command -v cc >/dev/null 2>&1; then
  echo "check-program: no C compiler (cc); the final save that never returns is left out." >&2
else
  stall=$(mktemp -d)
  cc -shared -fPIC -x c -o "$stall/stall.so" - -ldl -pthread <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* A sync of a file whose path matches KV_STALL_SYNC that waits for the disk never returns. The
   disk takes the bytes of a file whose path matches KV_SLOW_SYNC that the syncs hand it, in the
   order handed, at KV_SLOW_SYNC_RATE bytes a second (at KV_SLOW_SYNC_DROP_RATE once it has taken
   KV_SLOW_SYNC_DROP_AFTER bytes, when set), and a sync that waits for bytes returns once the disk
   has them. As the kernel's writeback: a range sync with SYNC_FILE_RANGE_WRITE alone
   hands its bytes over and returns at once, their time falling to the next call that waits for
   them (a range sync that waits, or a sync of the whole file); and the bytes one call hands over
   go to the disk as one request, none of them there before the last is. */
static int matches(const char* variable, int fd)
{
    const char* pattern = getenv(variable);
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 1);
    if (pattern == NULL || length <= 0)
        return 0;
    path[length] = 0;
    return fnmatch(pattern, path, 0) == 0;
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double) t.tv_sec + (double) t.tv_nsec / 1e9;
}

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static double busyUntil;
static long long takenInAll;

/* How long the disk takes for `bytes` more once it has taken `before`. */
static double secondsToTake(long long before, long long bytes)
{
    const char* dropAfter = getenv("KV_SLOW_SYNC_DROP_AFTER");
    const char* dropRate = getenv("KV_SLOW_SYNC_DROP_RATE");
    long long atFirstRate = bytes;
    if (dropAfter != NULL && dropRate != NULL) {
        atFirstRate = atoll(dropAfter) - before;
        atFirstRate = atFirstRate < 0 ? 0 : atFirstRate > bytes ? bytes : atFirstRate;
    }
    double seconds = (double) atFirstRate / atof(getenv("KV_SLOW_SYNC_RATE"));
    return atFirstRate == bytes ? seconds : seconds + (double) (bytes - atFirstRate) / atof(dropRate);
}

/* The requests of each file, the latest last; once there are too many, the oldest is dropped,
   which only makes a wait for its bytes last until the next is done. */
enum { FILES = 256, REQUESTS = 64 };
static struct {
    dev_t dev;
    ino_t ino;
    int requests;
    struct { long long end; double doneAt; } request[REQUESTS];
} files[FILES];

/* Hands the bytes of `fd` up to the end of the range (from `from`, `count` of them, 0: to the
   end) to the disk when `start`, and waits for those handed over when `wait`. */
static void sync_range(int fd, long long from, long long count, int start, int wait)
{
    struct stat status;
    const char* rate = getenv("KV_SLOW_SYNC_RATE");
    if (wait && matches("KV_STALL_SYNC", fd))
        for (;;) pause();
    if (rate == NULL || ! matches("KV_SLOW_SYNC", fd) || fstat(fd, &status) != 0)
        return;
    double doneAt = 0;
    long long end = count != 0 && from + count < status.st_size ? from + count : status.st_size;
    pthread_mutex_lock(&lock);
    for (int i = 0; i < FILES; ++i)
        if ((files[i].dev == status.st_dev && files[i].ino == status.st_ino) || files[i].ino == 0) {
            files[i].dev = status.st_dev;
            files[i].ino = status.st_ino;
            int n = files[i].requests;
            long long handedOver = n > 0 ? files[i].request[n - 1].end : 0;
            if (start && end > handedOver) {
                if (n == REQUESTS) {
                    for (int j = 1; j < REQUESTS; ++j)
                        files[i].request[j - 1] = files[i].request[j];
                    n = REQUESTS - 1;
                }
                busyUntil = (busyUntil > now() ? busyUntil : now()) + secondsToTake(takenInAll, end - handedOver);
                takenInAll += end - handedOver;
                files[i].request[n].end = handedOver = end;
                files[i].request[n].doneAt = busyUntil;
                files[i].requests = ++n;
            }
            /* Until the request that holds the last byte waited for is done. */
            long long upTo = end < handedOver ? end : handedOver;
            for (int j = 0; upTo > from && j < n; ++j)
                if (files[i].request[j].end >= upTo) {
                    doneAt = files[i].request[j].doneAt;
                    break;
                }
            break;
        }
    pthread_mutex_unlock(&lock);
    double seconds = doneAt - now();
    if (! wait || seconds <= 0)
        return;
    struct timespec left = { (time_t) seconds, (long) ((seconds - (double) (time_t) seconds) * 1e9) };
    while (nanosleep(&left, &left) != 0) {}
}

int fsync(int fd)
{
    sync_range(fd, 0, 0, 1, 1);
    return ((int (*)(int)) dlsym(RTLD_NEXT, "fsync"))(fd);
}
int fdatasync(int fd)
{
    sync_range(fd, 0, 0, 1, 1);
    return ((int (*)(int)) dlsym(RTLD_NEXT, "fdatasync"))(fd);
}
int syncfs(int fd)
{
    sync_range(fd, 0, 0, 1, 1);
    return ((int (*)(int)) dlsym(RTLD_NEXT, "syncfs"))(fd);
}
int sync_file_range(int fd, off64_t from, off64_t count, unsigned int flags)
{
    if (flags & SYNC_FILE_RANGE_WAIT_BEFORE)
        sync_range(fd, from, count, 0, 1);
    sync_range(fd, from, count, (flags & SYNC_FILE_RANGE_WRITE) != 0, (flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0);
    return ((int (*)(int, off64_t, off64_t, unsigned int)) dlsym(RTLD_NEXT, "sync_file_range"))(fd, from, count, flags);
}

/* A change of a path that matches KV_STALL_CHANGE (a file or folder made, a rename, a deletion)
   never returns either; each one held is noted, one line a path, in the file KV_STALL_NOTE. */
static void holdChange(const char* path)
{
    const char* pattern = getenv("KV_STALL_CHANGE");
    const char* note = getenv("KV_STALL_NOTE");
    if (pattern == NULL || path == NULL || fnmatch(pattern, path, 0) != 0)
        return;
    if (note != NULL) {
        int fd = ((int (*)(const char*, int, ...)) dlsym(RTLD_NEXT, "open"))(note, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dprintf(fd, "%s\n", path);
            close(fd);
        }
    }
    for (;;) pause();
}
/* An open through the system's own of that name, which reads its mode only when it may create a
   file, as the arguments then hold one. */
static int openHeld(const char* name, const char* path, int flags, va_list arguments)
{
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
    if (flags & O_CREAT)
        holdChange(path);
    return ((int (*)(const char*, int, ...)) dlsym(RTLD_NEXT, name))(path, flags, mode);
}
int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    int fd = openHeld("open", path, flags, arguments);
    va_end(arguments);
    return fd;
}
int open64(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    int fd = openHeld("open64", path, flags, arguments);
    va_end(arguments);
    return fd;
}
int mkdir(const char* path, mode_t mode)
{
    holdChange(path);
    return ((int (*)(const char*, mode_t)) dlsym(RTLD_NEXT, "mkdir"))(path, mode);
}
int rename(const char* from, const char* to)
{
    holdChange(from);
    holdChange(to);
    return ((int (*)(const char*, const char*)) dlsym(RTLD_NEXT, "rename"))(from, to);
}
int unlink(const char* path)
{
    holdChange(path);
    return ((int (*)(const char*)) dlsym(RTLD_NEXT, "unlink"))(path);
}
int remove(const char* path)
{
    holdChange(path);
    return ((int (*)(const char*)) dlsym(RTLD_NEXT, "remove"))(path);
}
int rmdir(const char* path)
{
    holdChange(path);
    return ((int (*)(const char*)) dlsym(RTLD_NEXT, "rmdir"))(path);
}
C
  seeded='<?xml version="1.0" encoding="UTF-8"?>\r\n\r\n<PROPERTIES>\r\n  <VALUE name="seeded" val="before"/>\r\n</PROPERTIES>\r\n'

  # A settings folder of its own, holding a settings file ($seeded, or $1); sets $config.
  new_stalling_config() {
    config=$(mktemp -d)
    mkdir -p "$config/KelvarinUtility_64" "$config/tmp"
    printf "${1:-$seeded}" >"$(settings_file)"
    cp "$(settings_file)" "$config/settings.before"
  }
  # Starts the program over $config, every flush in its settings folder stalling, with the quit
  # signals as a terminal gives them; the arguments go before it (variables for env). Sets $pid.
  start_stalling() {
    "${as_from_a_terminal[@]}" "$@" TMPDIR="$config/tmp" XDG_CONFIG_HOME="$config" LD_PRELOAD="$stall/stall.so" \
      KV_STALL_SYNC="$config/KelvarinUtility_64/*" "$program" >"$config/out.log" 2>"$config/err.log" &
    pid=$!
  }
  left_temporary() { find "$config/KelvarinUtility_64" -name '*_temp*' | head -n 1; }

  # Waits for the end that $1 names, begun at $signalled, and judges it: within 25 s, status 2,
  # one line naming the file and saying why, the file as it was. With $2 "held", the disk held
  # the making of files too: no temporary file is left, and the changes held were noted.
  judge_stalled_end() {
    local what=$1 held=${2:-} status=0 took said
    wait_for_exit 40 || status=$?
    took=$(( $(now_ms) - signalled ))
    said=$(grep -c "could not be written.*$(settings_file): its write made no progress for 20 s" "$config/err.log" || true)
    if [ "$status" -ne 2 ]; then
      fail "$what, the final save stalled: status $status (2 expected; 124: still running 40 s later); it wrote:"
      sed 's/^/    /' "$config/err.log" | grep -v "BadAtom" | tail -n 5 >&2
    elif [ "$took" -gt 25000 ]; then
      fail "$what, the final save stalled: it ended ${took} ms after it began (25 s at most)"
    elif [ "$said" -ne 1 ]; then
      fail "$what, the final save stalled: the line naming the file and why came $said times; it wrote:"
      sed 's/^/    /' "$config/err.log" | grep -v "BadAtom" | tail -n 5 >&2
    elif ! cmp -s "$config/settings.before" "$(settings_file)"; then
      fail "$what, the final save stalled: the settings file in place changed"
    elif [ -z "$held" ] && [ -z "$(left_temporary)" ]; then
      fail "$what, the final save stalled: no temporary file was left, so the write never began to stall"
    elif [ -n "$held" ] && [ ! -s "$config/held" ]; then
      fail "$what, the final save stalled: no change of the settings folder was held, so the disk never stalled"
    elif [ -n "$(left_in_temp)" ]; then
      fail "$what, the final save stalled: it left in the temp folder: $(left_in_temp | tr '\n' ' ')"
    else
      pass "$what, the final save stalled: status 2 after ${took} ms, \"$(grep "could not be written.*made no progress" "$config/err.log")\", the file in place as it was"
      return 0
    fi
    return 1
  }

  # Starts the program again over $config, on a disk that answers, and judges it: its window, none
  # of the temporary files the writes before left (its own writes may be under way), nothing wrong
  # by the function $2 (which says what is, when anything), status 0 at its quit. $1 names the
  # start before.
  judge_next_start() {
    local what="the start after $1" status=0 leftovers still wrong
    leftovers=$(cd "$config/KelvarinUtility_64" && find . -name '*_temp*' -printf '%P\n')
    TMPDIR="$config/tmp" XDG_CONFIG_HOME="$config" "${as_from_a_terminal[@]}" "$program" >"$config/out.log" 2>&1 &
    pid=$!
    if ! window=$(main_window); then
      fail "$what showed no window within 60 s"
    elif still=$(while IFS= read -r name; do [ -z "$name" ] || [ ! -e "$config/KelvarinUtility_64/$name" ] || echo "$name"; done <<<"$leftovers") \
         && [ -n "$still" ]; then
      fail "$what left what the writes before left: $(echo $still)"
    elif wrong=$(${2:-true}) && [ -n "$wrong" ]; then
      fail "$what: $wrong"
    else
      kill -TERM "$pid"
      wait_for_exit 30 || status=$?
      if [ "$status" -eq 0 ]; then pass "$what removed what the writes left ($(echo $leftovers)), and ended with status 0"
      else fail "$what: status $status at its quit (0 expected)"; fi
    fi
  }

  # The quit (SIGTERM), then a start over what it left.
  new_stalling_config
  start_stalling
  if ! window=$(main_window); then
    fail "the program showed no window within 60 s (stalled final save, SIGTERM)"
  else
    kill -TERM "$pid"
    signalled=$(now_ms)
    if judge_stalled_end "SIGTERM"; then
      judge_next_start "a stalled final save"
    fi
  fi
  kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$config"

  # The display lost.
  start_display
  new_stalling_config
  start_stalling DISPLAY=":$lost"
  if ! window=$(DISPLAY=":$lost" main_window); then
    fail "the program showed no window within 60 s (stalled final save, display lost)"
  else
    kill "$server"
    signalled=$(now_ms)
    wait "$server" 2>/dev/null || true
    judge_stalled_end "display lost" || true
  fi
  kill "$server" 2>/dev/null || true
  kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$config"

  # A quit that leaves the work of a progress window behind: the start imports a pipe nothing is
  # written to.
  new_stalling_config
  mkfifo "$config/KelvarinUtility_64/Waiting.kvlib"
  sleep 600 >"$config/KelvarinUtility_64/Waiting.kvlib" &
  writer=$!
  start_stalling
  deadline=$((SECONDS + 60))
  until { ls -l "/proc/$pid/fd" 2>/dev/null | grep -q "Waiting.kvlib" && [ "$(shown_windows)" -ge 2 ]; } || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.05; done
  if [ "$(shown_windows)" -lt 2 ]; then
    fail "the program showed no progress window within 60 s (stalled final save, work left behind)"
  else
    kill -TERM "$pid"
    signalled=$(now_ms)
    judge_stalled_end "SIGTERM leaving the work behind" || true
  fi
  kill -KILL "$pid" 2>/dev/null || true
  stop_writer
  rm -rf "$config"

  # A disk that is slow but gets on (a USB stick, a busy network home): a settings file of $1 KB
  # (and what the start adds) onto one that takes $2 bytes a second (and $5 a second once it took
  # $4 bytes, when given), a save longer than a write may go without progress. A quit while the
  # start's save is under way waits for it as long as it gets on: status 0, the file whole, no
  # line. $3 says how slow.
  slow_disk_save() {
    local kilobytes=$1 rate=$2 what="a slow disk ($3)" status=0 took
    local drop=()
    [ -z "${4:-}" ] || drop=(KV_SLOW_SYNC_DROP_AFTER="$4" KV_SLOW_SYNC_DROP_RATE="$5")
    new_stalling_config
    python3 - "$(settings_file)" "$kilobytes" <<'PY'
import sys
with open(sys.argv[1], "wb") as f:
    f.write(b'<?xml version="1.0" encoding="UTF-8"?>\r\n\r\n<PROPERTIES>\r\n  <VALUE name="long" val="')
    f.write(b"abcdefghijklmnop" * (64 * int(sys.argv[2])))
    f.write(b'"/>\r\n</PROPERTIES>\r\n')
PY
    env TMPDIR="$config/tmp" XDG_CONFIG_HOME="$config" LD_PRELOAD="$stall/stall.so" KV_SLOW_SYNC_RATE="$rate" "${drop[@]}" \
      KV_SLOW_SYNC="$config/KelvarinUtility_64/Kelvarin Utility_temp*.settings" "${as_from_a_terminal[@]}" "$program" \
      >"$config/out.log" 2>"$config/err.log" &
    pid=$!
    # The settings file's own save: the backup's copy, written first and not slowed, comes and goes
    # before it.
    settings_save() { find "$config/KelvarinUtility_64" -maxdepth 1 -name 'Kelvarin Utility_temp*.settings' | head -n 1; }
    deadline=$((SECONDS + 90))
    until [ -n "$(settings_save)" ] || [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    if [ -z "$(settings_save)" ]; then
      # Told apart: a start still under way, and a program that ended (how, and what it said).
      if kill -0 "$pid" 2>/dev/null; then
        fail "$what: no save of the settings file began within 90 s of the start, the program still running (it wrote: $(grep -v BadAtom "$config/err.log" | tail -n 2 | tr '\n' ' '))"
      else
        wait "$pid" || status=$?
        fail "$what: the program ended with status $status before any save of the settings file began (it wrote: $(grep -v BadAtom "$config/err.log" | tail -n 2 | tr '\n' ' '))"
      fi
    else
      kill -TERM "$pid"
      signalled=$(now_ms)
      wait_for_exit 150 || status=$?
      took=$(( $(now_ms) - signalled ))
      if [ "$status" -ne 0 ]; then
        fail "$what: status $status at the quit during a save (0 expected; 124: still running 150 s later); it wrote:"
        sed 's/^/    /' "$config/err.log" | grep -v "BadAtom" | tail -n 5 >&2
      elif [ "$took" -lt 20000 ]; then
        fail "$what: it ended ${took} ms after the quit, before the save could have reached the disk: the disk was not slow"
      elif [ "$(stat -c %s "$(settings_file)")" -lt $((kilobytes << 10)) ] || [ "$(tail -c 15 "$(settings_file)" | tr -d '\r\n')" != "</PROPERTIES>" ]; then
        fail "$what: the settings file is not whole after the save"
      elif [ -n "$(left_temporary)" ]; then
        fail "$what: the save left its temporary file: $(left_temporary)"
      else
        pass "$what: the quit during a save of $(( $(stat -c %s "$(settings_file)") >> 10 )) KB waited for it, status 0 after ${took} ms, the file whole"
      fi
    fi
    kill -KILL "$pid" 2>/dev/null || true
    rm -rf "$config"
  }
  slow_disk_save 10240 307200 "300 KB a second"
  # One that crawls: the start's own settings, under half a megabyte, at 15 KB a second, each part
  # of the save seconds long.
  slow_disk_save 16 15360 "15 KB a second"
  # One that slows down during the save (a stick whose cache filled, a congested share): 1.2 MB,
  # the first 300 KB at 1,000 KB a second and the rest at 15 KB a second, a minute after the save's
  # pieces were sized.
  slow_disk_save 1200 1024000 "1,000 KB a second, then 15 KB a second after 300 KB" 307200 15360

  # 6b. A start on a dead disk: every flush in the settings folder waits for ever from the start,
  # and the settings file holds a list that cannot be read, whose text the start keeps aside on
  # the message thread. That write is given up after 20 s without progress, with the settings'
  # writes behind it, and the start goes on; SIGTERM (twice), SIGINT and the display lost, each
  # while the kept copy waits, end the program within 25 s of the signal with status 2 and the
  # one line naming the settings file, which stays as it was. The next start, on a disk that
  # answers, removes what the writes cut short left and keeps the list's text aside.
  # Starts the program over $config as start_stalling does (the arguments go to it), on a display
  # of its own when $1 is "display", which the end then takes away.
  start_stalling_for() {
    local end=$1
    shift
    if [ "$end" = display ]; then
      start_display
      start_stalling DISPLAY=":$lost" "$@"
    else
      start_stalling "$@"
    fi
  }
  # Ends the start under way ($pid) as $1 says: TERM, SIGTERM twice; INT, SIGINT; display, its
  # display lost. $2 names the start; sets $signalled and $what. A quit signal takes effect at
  # once, though the write waits on: the splash leaves the display.
  end_stalled_start() {
    local shown
    shown=$(shown_windows)
    case "$1" in
      display) kill "$server"; signalled=$(now_ms); wait "$server" 2>/dev/null || true; what="$2, the display lost" ;;
      TERM) kill -TERM "$pid"; signalled=$(now_ms); sleep 1; kill -TERM "$pid" 2>/dev/null || true; what="$2, SIGTERM twice" ;;
      *) kill -INT "$pid"; signalled=$(now_ms); what="$2, SIGINT" ;;
    esac
    if [ "$1" != display ]; then
      sleep 1.5
      [ "$shown" -ge 1 ] && [ "$(shown_windows)" -eq 0 ] && ! kv_display_refused_lately \
        || fail "$what: $(shown_windows) of its windows on the display 1.5 s after the signal ($shown before it; 0 expected)"
    fi
  }
  damaged_list='<?xml version="1.0" encoding="UTF-8"?>\r\n\r\n<PROPERTIES>\r\n  <VALUE name="seeded" val="before"/>\r\n  <VALUE name="userLists" val="&lt;RefListArray&gt;&lt;refpatchlist listname=&quot;Mine&quot;&gt;"/>\r\n</PROPERTIES>\r\n'
  kept_copy_stalled() { find "$config/KelvarinUtility_64" -maxdepth 1 -name 'userLists_temp*.damaged' | head -n 1; }
  list_text_kept() {
    grep -q 'refpatchlist listname="Mine">' "$config/KelvarinUtility_64/userLists.damaged" 2>/dev/null \
      || echo "the damaged list's text is not in userLists.damaged"
  }
  for end in TERM INT display; do
    new_stalling_config "$damaged_list"
    start_stalling_for "$end"
    deadline=$((SECONDS + 60))
    until [ -n "$(kept_copy_stalled)" ] || ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.05; done
    if [ -z "$(kept_copy_stalled)" ]; then
      fail "a start on a dead disk: the damaged list's text was not being kept aside within 60 s (it wrote: $(grep -v BadAtom "$config/err.log" | tail -n 2 | tr '\n' ' '))"
    else
      end_stalled_start "$end" "a start on a dead disk"
      if judge_stalled_end "$what" && [ "$end" = TERM ]; then
        judge_next_start "a start on a dead disk" list_text_kept
      fi
    fi
    [ "$end" = display ] && { kill "$server" 2>/dev/null || true; }
    kill -KILL "$pid" 2>/dev/null || true
    rm -rf "$config"
  done

  # 6c. A start on a disk that holds every change of the settings folder too, as a network home
  # whose server went away does: making a file or a folder, renaming and deleting there never
  # return, nor does any flush. The settings hold a patch with a plug-in state of its own, which
  # the start moves into a state file of its own, on the settings' writer. SIGTERM (twice), SIGINT
  # and the display lost, each while that state file waits to be made, end the program within
  # 25 s of the signal with status 2 and the one line naming the settings file and the state file,
  # the settings file as it was; the next start, on a disk that answers, makes the state file.
  state_list='<?xml version="1.0" encoding="UTF-8"?>\r\n\r\n<PROPERTIES>\r\n  <VALUE name="seeded" val="before"/>\r\n  <VALUE name="masterPatchList">\r\n    <patchlist>\r\n      <patch name="Lead"><sounds><sound mySoundId="1"><vi><pluginRef name="Pad"/><vistate>5.yQWXzUF</vistate></vi></sound></sounds></patch>\r\n    </patchlist>\r\n  </VALUE>\r\n</PROPERTIES>\r\n'
  state_file() { echo "$config/KelvarinUtility_64/PluginState/Lead_1.kvi"; }
  state_written() { [ "$(cat "$(state_file)" 2>/dev/null)" = state ] || echo "the plug-in state is not in $(state_file)"; }
  for end in TERM INT display; do
    new_stalling_config "$state_list"
    start_stalling_for "$end" KV_STALL_CHANGE="$config/KelvarinUtility_64/*" KV_STALL_NOTE="$config/held"
    deadline=$((SECONDS + 60))
    until grep -q PluginState "$config/held" 2>/dev/null || ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.05; done
    if ! grep -q PluginState "$config/held" 2>/dev/null; then
      fail "a start whose changes hang: the plug-in state's file was not being made within 60 s (it wrote: $(grep -v BadAtom "$config/err.log" | tail -n 2 | tr '\n' ' '))"
    else
      end_stalled_start "$end" "a start whose changes hang"
      if judge_stalled_end "$what" held; then
        grep -q "could not be written.*could not save $(state_file): its write made no progress" "$config/err.log" \
          || fail "$what: the line does not name the plug-in state's file: $(grep "could not be written" "$config/err.log")"
        [ "$end" = TERM ] && judge_next_start "a start whose changes hang" state_written
      fi
    fi
    [ "$end" = display ] && { kill "$server" 2>/dev/null || true; }
    kill -KILL "$pid" 2>/dev/null || true
    rm -rf "$config"
  done
  rm -rf "$stall"
fi

# 7. A second copy of the program started on the settings folder of a first one that runs: it
# shows its notice and only reads. The first is held still meanwhile (SIGSTOP), its start's changes
# not yet saved (they wait for its update check), so that whatever is written there while the
# second runs is the second's: every file and folder stays as it was (the same bytes, the same
# file: nothing written anew, no settings file, no backup, no plug-in loads file, no temporary
# file), and the second ends with status 0, telling nothing. The first then quits with its final
# save, and its values stand. Sets $pid to the copy started.
start_copy() {
  TMPDIR="$config/$1" XDG_CONFIG_HOME="$config" "${as_from_a_terminal[@]}" "$program" >"$config/$1.log" 2>&1 &
  pid=$!
}
# Everything in the settings folder: kind, inode, size, time of the last change, and the files' bytes.
settings_folder_state() {
  (cd "$config/KelvarinUtility_64" 2>/dev/null && find . -printf '%p %y %i %s %T@\n' | sort && find . -type f -exec sha256sum {} + | sort)
}
first_values() {
  local key
  for key in CurrentList LastSelectedList LastSelectedStompel lastCheckForUpdateTime; do
    printf '%s=%s ' "$key" "$(grep -o "name=\"$key\" val=\"[^\"]*\"" "$(settings_file)" 2>/dev/null | sed 's/.*val="//; s/"$//')"
  done
}
# Whether a shown window of the program's name other than $1 appears within 60 s.
window_besides() {
  local deadline=$((SECONDS + 60)) id
  while [ "$SECONDS" -lt "$deadline" ] && kill -0 "$pid" 2>/dev/null; do
    for id in $(xwininfo -root -tree 2>/dev/null | grep '"Kelvarin Utility": (' | grep -v ' 440x800+' | awk '{ print $1 }'); do
      if [ "$id" != "$1" ] && xwininfo -id "$id" 2>/dev/null | grep -q "IsViewable"; then return 0; fi
    done
    sleep 0.05
  done
  return 1
}
config=$(mktemp -d)
mkdir "$config/first" "$config/second"
start_copy first
first=$pid
second=""
if ! first_window=$(main_window); then
  fail "the program showed no window within 60 s (second copy check)"
elif [ "$(xwininfo -id "$first_window" | awk '/Width:/ { print $2 }')" -lt 400 ]; then
  echo "check-program: another process of the program holds its single-instance lock; the second copy check is left out." >&2
else
  kill -STOP "$first"
  before=$(settings_folder_state)
  start_copy second
  second=$pid
  if ! window_besides "$first_window"; then
    fail "the second copy showed no notice within 60 s"
  else
    # What its start writes, it writes within a moment of its notice; then it is sent the quit.
    sleep 2
    kill -TERM "$second"
    status=0
    wait_for_exit 30 || status=$?
    after=$(settings_folder_state)
    kill -CONT "$first"
    pid=$first
    kill -TERM "$first"
    first_status=0
    wait_for_exit 30 || first_status=$?
    if [ "$status" -ne 0 ]; then
      fail "the second copy: status $status at its quit (0 expected)"
    elif grep -q "could not be" "$config/second.log"; then
      fail "the second copy told of a save as it ended: $(grep "could not be" "$config/second.log")"
    elif [ "$after" != "$before" ]; then
      fail "the second copy changed the first's settings folder:"
      diff <(echo "$before") <(echo "$after") | grep '^[<>]' | head -n 8 | sed 's/^/    /' >&2
    elif [ "$first_status" -ne 0 ]; then
      fail "the first copy: status $first_status after the second had ended (0 expected)"
    elif ! holds_the_starts_changes "$(stored_keys)"; then
      fail "the first copy's final save did not stand after both had ended (keys: $(stored_keys))"
    elif [ -n "$(find "$config/first" "$config/second" -mindepth 1 -maxdepth 2 | head -n 3)" ]; then
      fail "the two copies left in their temp folders: $(find "$config/first" "$config/second" -mindepth 1 -maxdepth 2 | head -n 3 | tr '\n' ' ')"
    else
      values=$(first_values)
      pass "a second copy on the first's settings folder: its notice, status 0, the folder's files untouched; the first's final save stood after both ended (${values% })"
    fi
  fi
fi
for pid in "$first" "$second"; do
  [ -z "$pid" ] || { kill -CONT "$pid" 2>/dev/null || true; kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
done
rm -rf "$config"

# 8. Started with SIGHUP ignored, as `nohup` starts it: SIGHUP leaves it running and still ignored,
# and SIGTERM then quits it with its final save (the start's changes, held for the update check).
config=$(mktemp -d)
mkdir "$config/tmp"
TMPDIR="$config/tmp" XDG_CONFIG_HOME="$config" env --default-signal=TERM,INT --ignore-signal=HUP "$program" >"$config/out.log" 2>&1 &
pid=$!
if ! window=$(main_window); then
  fail "the program showed no window within 60 s (SIGHUP ignored check)"
else
  kill -HUP "$pid"
  deadline=$((SECONDS + 3))
  while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  ignored=$(awk '/^SigIgn:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
  if ! kill -0 "$pid" 2>/dev/null; then
    status=0
    wait "$pid" || status=$?
    fail "started with SIGHUP ignored, it ended on SIGHUP (status $status)"
  elif [ -z "$ignored" ] || ! (( 0x$ignored & 0x1 )); then
    fail "started with SIGHUP ignored, it takes SIGHUP now (ignored: ${ignored:-none})"
    kill -KILL "$pid" 2>/dev/null || true
  else
    kill -TERM "$pid"
    status=0
    wait_for_exit 30 || status=$?
    if [ "$status" -ne 0 ]; then
      fail "started with SIGHUP ignored: SIGTERM gave status $status (0 expected)"
    elif ! holds_the_starts_changes "$(stored_keys)"; then
      fail "started with SIGHUP ignored: SIGTERM ended it, but what the start stored was not saved (keys: $(stored_keys))"
    else
      pass "started with SIGHUP ignored: still running 3 s after SIGHUP, which stays ignored; SIGTERM then gave status 0 with the final save"
    fi
  fi
fi
rm -rf "$config"

cause=$(kv_display_notes_take)
[ -z "$cause" ] || echo "check-program: (after the last check, $cause)" >&2
exit "$failures"
