#!/bin/sh
# The tests' session bus starts no service installed on this machine: one planted where a
# desktop's bus looks for services is neither known to it nor started.
set -eu
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/share/dbus-1/services"
cat >"$dir/share/dbus-1/services/io.tavilon.Test.Planted.service" <<SERVICE
[D-BUS Service]
Name=io.tavilon.Test.Planted
Exec=/bin/sh -c 'touch $dir/started'
SERVICE
if answer=$(XDG_DATA_DIRS="$dir/share" XDG_DATA_HOME="$dir/share" sh "$here/session_bus.sh" \
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.StartServiceByName io.tavilon.Test.Planted 0 2>&1); then
  echo "the bus started a service it should not know: $answer" >&2
  exit 1
fi
if [ -e "$dir/started" ]; then
  echo "the bus ran the planted service: $answer" >&2
  exit 1
fi
case $answer in
  *org.freedesktop.DBus.Error.ServiceUnknown*) ;;
  *) echo "expected ServiceUnknown, got: $answer" >&2; exit 1 ;;
esac
