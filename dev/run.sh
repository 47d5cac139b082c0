#!/usr/bin/env bash
# Serves dev/ on http://localhost:5173/ and starts the program on it (under
# Xvfb when there is no display). Usage: dev/run.sh path/to/velmora [args...]
set -euo pipefail

DEV_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PROGRAM="${1:?usage: dev/run.sh path/to/velmora [args...]}"
shift
PROGRAM="$(cd "$(dirname "$PROGRAM")" && pwd)/$(basename "$PROGRAM")"

PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

/usr/bin/python3 -m http.server 5173 --bind 127.0.0.1 --directory "$DEV_DIR" >/dev/null 2>&1 &
PIDS+=($!)

if [ -z "${DISPLAY:-}" ]; then
  # No display: a virtual one. WebKitGTK then needs no accessibility bus.
  export NO_AT_BRIDGE=1
  display=99
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
    display=$((display + 1))
  done
  Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  PIDS+=($!)
  export DISPLAY=":$display"
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
  echo "dev/run.sh: running under Xvfb on $DISPLAY"
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-launch >/dev/null 2>&1; then
  eval "$(dbus-launch --sh-syntax)"
  PIDS+=("$DBUS_SESSION_BUS_PID")
fi

IDENT="org.velmora.app"
echo "dev/run.sh: page http://localhost:5173/ (from $DEV_DIR)"
echo "dev/run.sh: logs in ${XDG_DATA_HOME:-$HOME/.local/share}/$IDENT/logs"
"$PROGRAM" "$@"
