#!/usr/bin/env bash
# scripts/install-deps on accounts of each kind, with a PATH that holds nothing but stand-ins for
# the commands it asks (dpkg-query, id, sudo, apt-get, su, node, npm), which log their calls, and
# the few plain tools it needs: nothing is installed and no registry is asked. A copy of the set-up's
# scripts runs in a temporary folder.
#
#   tests/scripts/install_deps.sh
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)

root=$(mktemp -d /tmp/tavilon-install-deps.XXXXXX)
trap 'rm -rf "$root"' EXIT
failures=0
fail() {
  echo "install-deps: $*" >&2
  failures=$((failures + 1))
}

mkdir -p "$root/tree/scripts" "$root/tree/web" "$root/fakes" "$root/tools"
cp "$source/scripts/install-deps" "$source/scripts/page-node" "$root/tree/scripts/"
for tool in bash dirname grep; do ln -s "$(command -v "$tool")" "$root/tools/$tool"; done
fake() {  # name, then the body of its script, which may use log
  printf '#!/bin/bash\nlog() { echo "$*" >>"$FAKE_LOG"; }\n%s\n' "$2" >"$root/fakes/$1"
  chmod +x "$root/fakes/$1"
}
# Installed is every package but those FAKE_MISSING names ("all": none is installed).
fake dpkg-query '
p=${!#}
case " $FAKE_MISSING " in
  " all "|*" $p "*) echo "dpkg-query: no packages found matching $p" >&2; exit 1 ;;
esac
echo "install ok installed"'
fake id '[ "$1" = -u ] && echo "$FAKE_UID"'
fake apt-get 'log "${FAKE_VIA:-}apt-get $*"'
fake sudo 'FAKE_VIA="sudo " exec "$@"'
fake su '[ "$1" = -c ] && FAKE_VIA="su " exec bash -c "$2"'
# A Node.js the page's tools run on.
fake node '[[ "$1" == */engines.mjs ]] || log "node $*"'
fake npm 'exit 0'

# Runs scripts/install-deps with `args`; sets code, said (both outputs) and calls (the log).
code=0 said="" calls=""
run() {  # uid, sudo (yes or no), missing packages, then install-deps' arguments
  local uid=$1 sudo=$2 missing=$3
  shift 3
  local bin=$root/bin
  rm -rf "$bin" "$root/log"
  mkdir "$bin"
  for f in "$root"/fakes/* "$root"/tools/*; do ln -s "$f" "$bin/"; done
  [ "$sudo" = yes ] || rm "$bin/sudo"
  touch "$root/log"
  code=0
  said=$(cd "$root" && env -i PATH="$bin" FAKE_LOG="$root/log" FAKE_UID="$uid" \
    FAKE_MISSING="$missing" bash tree/scripts/install-deps "$@" 2>&1) || code=$?
  calls=$(cat "$root/log")
}
expect() {  # what, wanted, got
  [ "$2" = "$3" ] || fail "$1: wanted"$'\n'"$2"$'\n'"got"$'\n'"$3"
}

node_call="node web/scripts/installed.mjs --install web"
apt_install="apt-get install -y -qq --no-install-recommends cmake libfmt-dev"

# Each row: why, uid, sudo, missing packages, exit code, the calls made.
while IFS='|' read -r why uid sudo missing wanted_code wanted_calls; do
  [ -n "$why" ] || continue
  run "$uid" "$sudo" "$missing"
  expect "$why: exit code" "$wanted_code" "$code"
  expect "$why: calls" "$(printf '%b' "$wanted_calls")" "$calls"
done <<EOF
an account with sudo|1000|yes|cmake libfmt-dev|0|sudo apt-get update -qq\nsudo $apt_install\n$node_call
root|0|no|cmake libfmt-dev|0|apt-get update -qq\n$apt_install\n$node_call
an account without sudo, nothing missing|1000|no||0|$node_call
an account without sudo, packages missing|1000|no|cmake libfmt-dev|1|
EOF

# Without sudo the set-up says what is missing and the line that root runs, and that line, run
# as it is given, installs them.
run 1000 no "cmake libfmt-dev"
line="    su -c 'apt-get update && apt-get install --no-install-recommends cmake libfmt-dev'"
[[ "$said" == "These packages are missing: cmake libfmt-dev."$'\n'* ]] ||
  fail "without sudo, the missing packages are not named first: $said"
grep -qxF -- "$line" <<<"$said" || fail "without sudo, no line to run as root: $said"
(cd "$root" && PATH="$root/bin" FAKE_LOG="$root/log" bash -c "$line") ||
  fail "the line to run as root failed"
expect "the line run as root" $'su apt-get update\nsu apt-get install --no-install-recommends cmake libfmt-dev' "$(cat "$root/log")"

# Each road installs every tool it runs: the Debian package the README makes after scripts/run
# (file, which CPack runs on what it packs, and build-essential, which brings dpkg-shlibdeps),
# and the tests' checks of that package (dpkg-shlibdeps and lintian).
while IFS='|' read -r why switches tools; do
  run 0 no all $switches
  install=$(grep '^apt-get install' <<<"$calls")
  for package in $tools; do
    [[ " $install " == *" $package "* ]] || fail "$why: $package is not installed: $install"
  done
done <<EOF
making the package, after a plain set-up||build-essential file
the tests' checks of the package|--test|file dpkg-dev lintian
EOF

[ "$failures" = 0 ] || exit 1
echo "install-deps: every account's set-up did what it should"
