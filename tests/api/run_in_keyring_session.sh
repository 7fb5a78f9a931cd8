#!/bin/sh
# Runs a test program inside a D-Bus session of its own with an unlocked Secret Service
# (gnome-keyring), and a private home, so no real keyring is touched.
# Usage: run_in_keyring_session.sh PROGRAM [ARGS...]
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/home" "$dir/data" "$dir/config" "$dir/cache" "$dir/run"
chmod 700 "$dir/run"
export HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config"
export XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/run"
unset DBUS_SESSION_BUS_ADDRESS
# A non-empty password makes the keyring create and unlock its login collection.
sh "$(dirname "$0")/../support/session_bus.sh" sh -c \
  'printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec "$@"' \
  sh "$@"
