#!/bin/sh
# Runs a test program on a D-Bus session bus of its own, with private folders and no display,
# as a program started at login before the desktop is up would be.
# Usage: run_in_session.sh PROGRAM [ARGS...]
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/home" "$dir/data" "$dir/config" "$dir/cache" "$dir/run" "$dir/share"
chmod 700 "$dir/run"
export HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config"
export XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/run" XDG_DATA_DIRS="$dir/share"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
exec sh "$(dirname "$0")/../support/session_bus.sh" "$@"
