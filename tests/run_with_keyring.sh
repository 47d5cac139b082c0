#!/usr/bin/env bash
# Runs a command in a private D-Bus session with a gnome-keyring Secret Service
# whose login keyring is unlocked; HOME and the XDG folders live in a temporary folder.
#   tests/run_with_keyring.sh <program> [args...]
set -euo pipefail

if [ "${VELMORA_KEYRING_SESSION:-}" != 1 ]; then
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/velmora-keyring-XXXXXX")"
  trap 'rm -rf "$tmp"' EXIT
  export VELMORA_KEYRING_SESSION=1 VELMORA_KEYRING_TMP="$tmp"
  rc=0
  timeout --kill-after=5 240 dbus-run-session -- "$0" "$@" || rc=$?
  exit "$rc"
fi

tmp="$VELMORA_KEYRING_TMP"
export HOME="$tmp/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

# The password only protects this throw-away keyring.
printf '%s' "velmora-test-keyring" |
  gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null

for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true"; then
    exec "$@"
  fi
  sleep 0.1
done
echo "run_with_keyring.sh: the Secret Service did not come up" >&2
exit 1
