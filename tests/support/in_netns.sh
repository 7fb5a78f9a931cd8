#!/bin/sh
# Runs a test program in a network namespace of its own, with /sys remounted so that
# /sys/class/net shows that namespace's links. Where namespaces are not allowed the program
# runs as it is and its tests skip themselves.
# When /sys cannot be remounted the tests see the host's links there and skip themselves.
inner='mount -t sysfs sysfs /sys 2>/dev/null; exec "$0" "$@"'
if unshare -n -m true 2>/dev/null; then
  exec unshare -n -m sh -c "$inner" "$@"
fi
if unshare -r -n -m true 2>/dev/null; then
  exec unshare -r -n -m sh -c "$inner" "$@"
fi
exec "$@"
