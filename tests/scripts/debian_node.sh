#!/usr/bin/env bash
# The set-up on a machine whose only Node.js is Debian 12's own (18, older than the page's tools
# accept): Debian's nodejs packages are unpacked into a scratch folder, never installed, and laid
# over /usr in a mount namespace of this script's own, so Debian's node is the first on PATH.
# There a copy of this tree, without the page's packages or Node.js, runs the set-up as
# scripts/run does (scripts/install-deps: it must fetch and check the project's own Node.js and
# install the page's packages with it; a tarball whose hash is not the pinned one is refused),
# builds the page as scripts/test does, and builds it again through CMake, as the program's
# build does.
#
#   tests/scripts/debian_node.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() {
  echo "debian node: $*" >&2
  exit 1
}

if [ "${TAVILON_DEBIAN_NODE_INSIDE:-}" != 1 ]; then
  scratch=$(mktemp -d /tmp/tavilon-debian-node.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  # Debian's own build: the machine may carry another repository's nodejs, newer.
  candidate() { apt-cache policy libnode108 | awk '/Candidate:/ {print $2}'; }
  version=$(candidate)
  if [ -z "$version" ] || [ "$version" = "(none)" ]; then
    apt-get update -qq
    version=$(candidate)
  fi
  # As root, apt would hand the download to its own user, who cannot write to the folder.
  sandbox=(); [ "$(id -u)" = 0 ] && sandbox=(-o APT::Sandbox::User=root)
  (cd "$scratch" && apt-get download -qq "${sandbox[@]}" "nodejs=$version" \
    "libnode108=$version" node-acorn node-cjs-module-lexer node-undici) ||
    fail "Debian's nodejs packages could not be downloaded"
  for deb in "$scratch"/*.deb; do dpkg -x "$deb" "$scratch/debian"; done
  mkdir "$scratch/tree"
  tar -c --exclude=./.git --exclude=./build --exclude=./web/node_modules --exclude=./web/dist \
    --exclude='./web/.node*' . | tar -x -C "$scratch/tree"
  export TAVILON_DEBIAN_NODE_INSIDE=1
  for unshare in "unshare -m" "unshare -r -m"; do
    if $unshare true 2>/dev/null; then
      code=0
      $unshare -- "$0" "$scratch" || code=$?
      exit $code
    fi
  done
  fail "this machine allows no mount namespace"
fi

scratch=$1
mount --make-rprivate /
mount -t overlay overlay -o "lowerdir=$scratch/debian/usr:/usr" /usr ||
  fail "Debian's node could not be laid over /usr"
cd "$scratch/tree"
[[ "$(node --version)" == v18.* ]] ||
  fail "the first node on PATH is $(command -v node), $(node --version), not Debian 12's"

# A tarball that is not the one pinned is refused before anything in it is unpacked.
cp web/node.lock "$scratch/node.lock"
zeros=sha512-$(head -c 64 /dev/zero | base64 -w0)
sed -n "s/^npm \(\S*\) .*/npm \1 $zeros/p" "$scratch/node.lock" >web/node.lock
! said=$(scripts/page-node --fetch 2>&1) || fail "the set-up took a tarball whose hash differs"
[[ "$said" == *"does not match the hash web/node.lock pins; nothing of it was unpacked." ]] ||
  fail "the set-up refused a tarball without saying why: $said"
[ ! -e web/.node ] || fail "the set-up unpacked a tarball whose hash differs"
cp "$scratch/node.lock" web/node.lock

bash scripts/install-deps || fail "the set-up failed"
[ -x web/.node/bin/node ] || fail "the set-up kept Debian's node for the page's tools"
page_node=$(scripts/page-node)
(cd web && PATH=$page_node:$PATH npm run build) || fail "the page did not build"
cmake --preset default -DTAVILON_TESTS=OFF -DTAVILON_BENCH=OFF >/dev/null
cmake --build --preset default --target tv_assets || fail "CMake did not build the page"
[ -f build/default/src/assets/page/index.html ] || fail "CMake's page build made no page"
echo "debian node: with Debian's node $(node --version) first on PATH the set-up fetched" \
  "$("$page_node/node" --version), which built the page and CMake's page"
