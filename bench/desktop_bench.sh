#!/usr/bin/env bash
# Desktop program against a bare WebKitGTK window, side by side in one run:
# first paint (median of 10; the program's is that of the welcome screen),
# memory at rest (PSS of the process and its web processes), page-to-native
# round trips of vpn_status, and the sizes of the page's scripts and style
# sheets as built.
#   bench/desktop_bench.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:-build/release}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
out="$(mktemp -d)"
export HOME="$out/home" XDG_CONFIG_HOME="$out/home/.config" TMPDIR="$out/tmp"
mkdir -p "$HOME" "$TMPDIR"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
  python3 "$here/desktop_bench.py" "$build" "$out"
