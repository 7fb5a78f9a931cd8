#!/bin/sh
# Runs a command on a session bus of the tests' own (session-bus.conf beside this file), which
# starts no service installed on this machine.
# Usage: session_bus.sh PROGRAM [ARGS...]
exec dbus-run-session --config-file="$(dirname "$0")/session-bus.conf" -- "$@"
