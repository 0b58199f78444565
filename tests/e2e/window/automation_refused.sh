#!/usr/bin/env bash
# The product's executable refuses WebDriver automation. It runs in a network
# namespace of its own with only a loopback, so that nothing it does can leave
# the machine. Needs root for the namespace; exits 77 (skipped) without it.
#   automation_refused.sh PRODUCT_PROGRAM OUT
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/../../provider/world_lib.sh"
world_require_built "$1"
for p in xvfb-run dbus-run-session WebKitWebDriver unshare; do
  command -v "$p" >/dev/null || { echo "SKIP: program $p is missing" >&2; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root (a network namespace)" >&2; exit 77; }
rm -rf "$2"; mkdir -p "$2"
source "$HERE/../../desktop/lib_gui.sh"
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh \
  "${gui_session[@]}" /usr/bin/python3 "$HERE/automation_refused.py" "$1" "$2"
