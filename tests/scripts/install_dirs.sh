#!/usr/bin/env bash
# The installed program finds its web view module, its icon and its HTTP helper from its own
# folder, wherever the install's folders are: a configure for each layout compiles each file
# with the path from the program's folder to what it looks for. Nothing is built.
#
#   tests/scripts/install_dirs.sh [cmake]
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
cmake=${1:-cmake}
root=$(mktemp -d /tmp/tavilon-install-dirs.XXXXXX)
trap 'rm -rf "$root"' EXIT

# prefix, library folder (empty: GNUInstallDirs' own), the folder of the module from the program.
layouts=(
  "/usr/local||../lib/tavilon/modules"
  "/usr|lib/x86_64-linux-gnu|../lib/x86_64-linux-gnu/tavilon/modules"
  "/opt/tavilon|lib64|../lib64/tavilon/modules"
)
status=0
for layout in "${layouts[@]}"; do
  IFS='|' read -r prefix libdir module <<<"$layout"
  build=$root/build
  rm -rf "$build"
  args=(-DCMAKE_INSTALL_PREFIX="$prefix")
  [ -n "$libdir" ] && args+=(-DCMAKE_INSTALL_LIBDIR="$libdir")
  "$cmake" -S "$source" -B "$build" -G Ninja -DTAVILON_TESTS=OFF -DTAVILON_BENCH=OFF \
    -DTAVILON_PLACEHOLDER_PAGE=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "${args[@]}" \
    >"$root/configure.log" 2>&1 || {
    cat "$root/configure.log" >&2
    exit 1
  }
  python3 - "$build/compile_commands.json" "$layout" "$module" <<'PY' || status=1
import json, sys
commands, layout, module = sys.argv[1], sys.argv[2], sys.argv[3]
wanted = {
    "platform/linux/web_view_loader.cc": f'TAVILON_MODULE_DIR=\\"{module}\\"',
    "platform/linux/app_icon.cc": 'TAVILON_ICON_DIR=\\"../share/icons/hicolor/scalable/apps\\"',
    "http/http.cc": 'TAVILON_FETCH_HELPER_DIR=\\"../libexec/tavilon\\"',
}
seen = {}
for c in json.load(open(commands)):
    for name in wanted:
        if c["file"].endswith("/src/" + name):
            seen[name] = c["command"]
bad = 0
for name, define in wanted.items():
    if define not in seen.get(name, ""):
        print(f"install folders ({layout}): {name} is not compiled with {define}")
        bad = 1
sys.exit(bad)
PY
done
[ "$status" = 0 ] && echo "install folders: ${#layouts[@]} layouts, each file told where to look"
exit $status
