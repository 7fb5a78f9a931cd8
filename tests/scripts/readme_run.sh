#!/usr/bin/env bash
# Runs the README's first command, `scripts/run`, as written, on a machine that has everything
# already: it must need no registry (it runs with no network but loopback), leave the page's
# packages as they were, build the program and start it. The program runs against the fake tool
# with private folders, on a virtual display with a session bus of its own. Once a second launch
# is answered through the instance socket the program is up; SIGTERM then quits it, which must
# end it with 0 after it logged its quit. With TAVILON_RUN_PRESET (scripts/run's), the program of
# that preset, already built, is started, and scripts/run must not build it again.
#
#   [TAVILON_RUN_PRESET=<built preset>] tests/scripts/readme_run.sh <fake tailscale tool>
set -euo pipefail
cd "$(dirname "$0")/../.."

fake=$(realpath "$1")
if [ "${TAVILON_README_RUN_INSIDE:-}" != 1 ]; then
  # A network namespace of its own: the program looks up its public address, and a set-up that
  # wanted the registry would fail here rather than pass on a machine that reaches it.
  export TAVILON_README_RUN_INSIDE=1
  for unshare in "unshare -n" "unshare -r -n"; do
    if $unshare true 2>/dev/null; then
      exec $unshare -- bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
    fi
  done
  echo "readme run: this machine allows no network namespace" >&2
  exit 1
fi

program=build/${TAVILON_RUN_PRESET:-default}/src/app/tavilon
root=$(mktemp -d /tmp/tavilon-readme-run.XXXXXX)
marker=web/node_modules/.tavilon-readme-run
run_pid=
cleanup() {
  [ -n "$run_pid" ] && kill -KILL -- "-$run_pid" 2>/dev/null
  rm -f "$marker"
  rm -rf "$root"
}
trap cleanup EXIT
fail() {
  echo "readme run: $*" >&2
  [ -f "$root/run.log" ] && tail -n 40 "$root/run.log" >&2
  exit 1
}

export HOME=$root/home XDG_RUNTIME_DIR=$root/runtime XDG_DATA_HOME=$root/data
export XDG_CONFIG_HOME=$root/config XDG_CACHE_HOME=$root/cache
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export TAVILON_TAILSCALE=$fake FAKE_TAILSCALE_STATE=$root/tailnet.json
echo '{}' >"$FAKE_TAILSCALE_STATE"
[ "$(id -u)" = 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1

# npm ci would empty node_modules, this mark with it.
[ -d web/node_modules ] || fail "the page's packages are not installed (run scripts/install-deps)"
touch "$marker"

# The command as the README gives it, in a process group of its own to end it by.
setsid xvfb-run -a sh tests/support/session_bus.sh scripts/run >"$root/run.log" 2>&1 &
run_pid=$!

# The build comes first and takes what it takes; the program is up once a second launch is
# answered, which needs the socket there first (before that a launch would become the first).
socket=$XDG_RUNTIME_DIR/io.tavilon.Tavilon/instance.sock
until [ -S "$socket" ]; do
  kill -0 "$run_pid" 2>/dev/null || fail "scripts/run ended before the program was up"
  sleep 0.5
done
[ -f "$marker" ] || fail "the set-up emptied web/node_modules"
if [ -n "${TAVILON_RUN_PRESET:-}" ]; then
  grep -q '^ninja: no work to do\.$' "$root/run.log" || fail "scripts/run built the program again"
fi
timeout 120 "$program" --hidden || fail "the running program did not answer a second launch"

pid=
for exe in /proc/[0-9]*/exe; do
  if [ "$(readlink "$exe" 2>/dev/null)" = "$(realpath "$program")" ]; then
    pid=${exe#/proc/}
    pid=${pid%/exe}
  fi
done
[ -n "$pid" ] || fail "no running program found"
kill -TERM "$pid"

code=0
wait "$run_pid" || code=$?
run_pid=
[ "$code" = 0 ] || fail "the program ended with $code after SIGTERM"
python3 - "$XDG_DATA_HOME/io.tavilon.Tavilon/tavilon.db" <<'EOF' || fail "no quit in the log"
import sqlite3, sys
rows = sqlite3.connect(sys.argv[1]).execute("select message from events order by id").fetchall()
sys.exit(0 if rows and rows[-1][0] == "Tavilon quit." else 1)
EOF
echo "readme run: scripts/run started the program, which answered and quit"
