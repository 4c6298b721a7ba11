#!/usr/bin/env bash
# The virtual displays the scripts start do not depend on the display server's timing.
#   served:  a client that connects as the display's last client leaves is served, on a display
#            started by xvfb-run with the scripts' server arguments and on one a check starts
#            itself (a server that resets there drops it);
#   refused: a helper client the display does not take yet is started again until it does; one
#            it never takes leaves a note naming the display and the client, and what each client
#            the checks start says when it cannot connect is told apart from its other failures;
#            the wait for a display that takes a connection and never answers it ends in time.
# Usage: check-virtual-display.sh SCRIPTS_FOLDER served|refused
set -uo pipefail
. "$1/virtual-display.sh"
mode=$2

if ! command -v Xvfb >/dev/null || ! command -v xvfb-run >/dev/null; then
  echo "no Xvfb here: skipped"
  exit 77
fi

failed=0
problem() { echo "FAILED: $*" >&2; failed=1; }
work=$(mktemp -d)
servers=()
finish() {
  local server
  for server in "${servers[@]}"; do kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; done
  rm -rf "$work" "$kv_display_notes_file"
}
trap finish EXIT

if [ "$mode" = served ]; then
  # Connects a client that sends nothing yet, then one that completes its setup and leaves, the
  # display's last client; once the server has closed the leaving one, completes the first one's
  # setup. Prints "served", or what became of it. On $DISPLAY, with $XAUTHORITY's cookie if any.
  cat >"$work/last-leaves.py" <<'PY'
import os, socket, struct, subprocess, sys

display = os.environ["DISPLAY"]
path = "/tmp/.X11-unix/X" + display.lstrip(":").split(".")[0]
name = data = b""
if os.environ.get("XAUTHORITY"):
    entry = subprocess.run(["xauth", "list", display], capture_output=True, text=True).stdout.split()
    if len(entry) >= 3:
        name, data = entry[1].encode(), bytes.fromhex(entry[2])

pad = lambda b: b + b"\0" * (-len(b) % 4)
setup = struct.pack("<cxHHHHxx", b"l", 11, 0, len(name), len(data)) + pad(name) + pad(data)

def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(path)
    return s

def answer(s):
    try:
        head = s.recv(1)
    except OSError as e:
        return "dropped (%s)" % e
    return "dropped" if not head else "served" if head[0] == 1 else "refused (%d)" % head[0]

waiting = connect()
last = connect()
last.sendall(setup)
if answer(last) != "served":
    print("the last client itself was not served")
    sys.exit()
last.shutdown(socket.SHUT_WR)
while last.recv(65536):
    pass
try:
    waiting.sendall(setup)
except OSError as e:
    print("dropped (%s)" % e)
    sys.exit()
print(answer(waiting))
PY

  said=$(xvfb-run -a -s "$kv_display_server_args" python3 "$work/last-leaves.py" 2>&1)
  [ "$said" = served ] || problem "on a display of xvfb-run's with the scripts' arguments, a client that connected as the last one left was $said"

  if ! kv_start_display_server; then
    problem "the display server a check starts itself did not come up"
  else
    servers+=("$kv_server")
    said=$(DISPLAY=$kv_display python3 "$work/last-leaves.py" 2>&1)
    [ "$said" = served ] || problem "on a display server a check starts itself, a client that connected as the last one left was $said"
  fi
  exit "$failed"
fi

# A display number nothing serves, from one no other test takes.
absent=700
while [ -e "/tmp/.X11-unix/X$absent" ] || [ -e "/tmp/.X$absent-lock" ]; do absent=$((absent + 1)); done

# Each client the checks start, where no display is: what it says is taken for a refused connection.
cat >"$work/clients" <<EOF
xdpyinfo
xwininfo -root
xprop -root
xdotool getmouselocation
wmctrl -l
import -window root $work/shot.png
openbox --sm-disable
EOF
while read -r -a client; do
  DISPLAY=":$absent" timeout 20 "${client[@]}" </dev/null >"$work/said" 2>&1
  kv_refused_connection "$work/said" || problem "${client[0]} without its display wrote what is not taken for a refused connection: $(head -c 200 "$work/said")"
done <"$work/clients"

if ! kv_start_display_server; then
  problem "the display server a check starts itself did not come up"
  exit 1
fi
servers+=("$kv_server")

# A client's other failure is its own: not started again, no note. Its tries are counted, not
# timed: a loaded machine can take seconds over one.
DISPLAY=$kv_display kv_x_client bash -c 'echo try >>"$0"; exec xprop -id 0x1 WM_NAME' "$work/own-tries" >/dev/null 2>"$work/said" \
  && problem "xprop on a window that does not exist succeeded"
kv_refused_connection "$work/said" && problem "a BadWindow error was taken for a refused connection: $(head -c 200 "$work/said")"
[ "$(wc -l <"$work/own-tries")" -eq 1 ] || problem "a client that failed on its own was started $(wc -l <"$work/own-tries") times"
notes=$(kv_display_notes_take)
[ -z "$notes" ] || problem "a client that failed on its own left the note \"$notes\""

# A display whose server takes the connection and never answers it (stopped here): the wait for
# it ends at its bound all the same.
kill -STOP "$kv_server"
started=$SECONDS
timeout 20 bash -c '. "$1/virtual-display.sh" && ! kv_display_accepts "$2" 1' - "$1" "$kv_display" \
  || problem "the wait of 1 s for a display that never answers did not end saying it was not taken (status $?)"
# Well under the 10 s a wait that ignored its bound would take, and far over 1 s: a loaded
# machine starts the clients late.
[ $((SECONDS - started)) -lt 8 ] || problem "the wait for a display that never answers, for 1 s, took $((SECONDS - started)) s"
kill -CONT "$kv_server"

# A display that comes up while the client is tried, after it was refused once: it gets through,
# with no note. Each try is counted.
(DISPLAY=":$absent" kv_x_client bash -c 'echo try >>"$0"; exec xdpyinfo' "$work/tries" >/dev/null 2>&1; echo $? >"$work/status") &
tried=$!
deadline=$((SECONDS + 20))
until [ "$(wc -l 2>/dev/null <"$work/tries" || echo 0)" -ge 2 ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.02; done
Xvfb ":$absent" $kv_display_server_args -nolisten tcp >/dev/null 2>&1 &
servers+=("$!")
wait "$tried"
[ "$(cat "$work/status" 2>/dev/null)" = 0 ] \
  || problem "a client tried while its display came up ended with status $(cat "$work/status" 2>/dev/null) after $(wc -l <"$work/tries") tries"
notes=$(kv_display_notes_take)
[ -z "$notes" ] || problem "a client that got through in the end left the note \"$notes\""

# A display that never takes it: the client's own words and status, and a note naming both.
nowhere=$((absent + 1))
while [ -e "/tmp/.X11-unix/X$nowhere" ] || [ -e "/tmp/.X$nowhere-lock" ]; do nowhere=$((nowhere + 1)); done
status=0
DISPLAY=":$nowhere" kv_client_patience=1 kv_x_client xdpyinfo >/dev/null 2>"$work/said" || status=$?
[ "$status" -ne 0 ] || problem "a client its display never took ended with status 0"
grep -q "unable to open display" "$work/said" || problem "a client its display never took: its own words were lost: $(head -c 200 "$work/said")"
notes=$(kv_display_notes_take)
[ "$notes" = "the display :$nowhere did not accept xdpyinfo's connection within 1 s" ] \
  || problem "a client its display never took left the note \"$notes\""

exit "$failed"
