#!/usr/bin/env bash
# Desktop program against a bare WebKitGTK window, side by side in one run:
# first paint (median of 10; the program's is that of the welcome screen),
# memory at rest (PSS of the process and its web processes), page-to-native
# round trips of vpn_status, the sizes of the page's scripts and style
# sheets as built, and, signed in with 1,000 servers, the connection screen's
# memory at rest with the map, the map's fly-to frame times and the server
# screen's search-to-render time. Prints the figures as JSON, then each target
# with its figure, whether it holds and the machine's load average when it was
# taken (every figure but the sizes moves with the load).
#   bench/desktop_bench.sh BUILD_DIR [--connection]
# --connection: only the connection screen, beside the bare window's memory.
set -euo pipefail
build="$(cd "${1:-build/release}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
out="$(mktemp -d)"
export HOME="$out/home" XDG_CONFIG_HOME="$out/home/.config" TMPDIR="$out/tmp"
mkdir -p "$HOME" "$TMPDIR"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
  python3 "$here/desktop_bench.py" "$build" "$out" "${@:2}"
