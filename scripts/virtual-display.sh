# Sourced by the scripts that start a virtual display (Xvfb) or X clients on one: what makes them
# independent of the display server's timing. Not a command of its own.

# The server outlives its clients (-noreset). Without it, it resets as its last client leaves and
# drops a client whose connection it took in that moment: a window manager started as the programs
# before it ended failed with "Failed to open the display". A check that needs the display to go
# away ends the server itself.
kv_display_server_args="-noreset -screen 0 1280x1024x24"

# Where the helper clients note a display that did not take them; read by kv_display_notes_take.
kv_display_notes_file="${TMPDIR:-/tmp}/kv-display-notes.$$"

# Whether what a client wrote (the file $1) says it could not connect to its display, in the words
# of Xlib's clients (xdpyinfo, xwininfo, xprop, xdotool, wmctrl, import) and of openbox.
kv_refused_connection() {
  grep -qiE "(unable to|can't|cannot|failed to) open (the )?(display|X server)" "$1" 2>/dev/null
}

# Whether the display $1 (default: $DISPLAY) accepts a connection within $2 seconds (default: 10).
# A server that takes the connection and never answers it (stopped, wedged) holds a client for
# good, so each try is bounded too.
kv_display_accepts() {
  local display=${1:-${DISPLAY:-}} deadline=$((SECONDS + ${2:-10}))
  until DISPLAY=$display timeout $((deadline - SECONDS > 1 ? deadline - SECONDS : 1)) xdpyinfo >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# Starts a display server of the caller's own, fresh, on a number it takes itself (two checks
# that pick a free number at once would otherwise share one), and waits until it accepts
# connections. Sets $kv_server (its process) and $kv_display (as :N); false when it did not come
# up within 10 s, the server then told to end, so that no caller leaves one behind.
kv_start_display_server() {
  local number_file deadline=$((SECONDS + 10))
  number_file=$(mktemp)
  # Xvfb writes the number once it takes connections.
  # shellcheck disable=SC2086
  Xvfb -displayfd 3 $kv_display_server_args -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
  kv_server=$!
  until grep -q '^[0-9][0-9]*$' "$number_file" || ! kill -0 "$kv_server" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; do
    sleep 0.02
  done
  kv_display=":$(head -n 1 "$number_file")"
  rm -f "$number_file"
  [ "$kv_display" != ":" ] && kv_display_accepts "$kv_display" $((deadline - SECONDS)) && return 0
  kill "$kv_server" 2>/dev/null || true
  return 1
}

# Runs the helper client "$@" (xwininfo, xprop ...; not the program a check is about). Started
# again while its display does not take its connection, for up to $kv_client_patience seconds
# (default: 10); one that never got through leaves a note naming the display and the client, so
# that what follows is not laid at the program's door. Its output and status are the client's.
kv_x_client() {
  local patience=${kv_client_patience:-10} deadline said status
  deadline=$((SECONDS + patience))
  while :; do
    status=0
    # Its error output kept to be looked at, its output passed on as it comes.
    { said=$(command "$@" 2>&1 1>&3 3>&-); } 3>&1 || status=$?
    if [ "$status" -eq 0 ] || ! kv_refused_connection <(printf '%s\n' "$said"); then
      break
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      kv_display_note "the display ${DISPLAY:-(DISPLAY unset)} did not accept $1's connection within $patience s"
      break
    fi
    sleep 0.1
  done
  [ -z "$said" ] || printf '%s\n' "$said" >&2
  return "$status"
}

kv_display_note() { printf '%s\n' "$1" >>"$kv_display_notes_file"; }

# Whether a note was left since the notes were last taken: a helper client that never got
# through said nothing, which a check must not read as "none there".
kv_display_refused_lately() { [ -s "$kv_display_notes_file" ]; }

# Prints the notes left since the last call, joined in one line, and forgets them.
kv_display_notes_take() {
  [ -s "$kv_display_notes_file" ] || return 0
  sort -u "$kv_display_notes_file" | paste -sd ';' - | sed 's/;/; /g'
  rm -f "$kv_display_notes_file"
}
