#!/usr/bin/env bash
# The program's page reaches the provider stand-in: a real WebKitGTK web view
# under Xvfb in the world's client namespace, at the program's secure origin,
# calls the stand-in over plain http on the namespace's loopback (allowed: a
# loopback address is potentially trustworthy), through CORS preflights with
# the bearer token, and reads a profile from the profile host.
# Needs root; exits 77 (skipped) without it.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/world_lib.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }
for p in xvfb-run dbus-run-session; do
  command -v "$p" >/dev/null || { echo "SKIP: program $p is missing" >&2; exit 77; }
done
e2e_require
world_install_traps 100
world_up

export NO_AT_BRIDGE=1 GTK_A11Y=none
out="$(ip netns exec "$E2E_NS_CLIENT" env -u DISPLAY -u WAYLAND_DISPLAY HOME="$E2E_WORK" \
  dbus-run-session -- xvfb-run -a -s "-screen 0 640x480x24" \
  /usr/bin/python3 "$HERE/webview_fetch.py" "$WORLD_API_BASE_URL" 2>"$E2E_WORK/webview.stderr" | tail -n 1)" ||
  { tail -n 20 "$E2E_WORK/webview.stderr" >&2; fail "the web view did not run"; }
echo "$out"
/usr/bin/python3 - "$out" <<'PY' || fail "the page's view of the stand-in"
import json, sys
r = json.loads(sys.argv[1])
checks = [
    ("the page is a secure context", r.get("secure") is True),
    ("one-click registration answered", r.get("registration", {}).get("code") == 200),
    ("home data with the bearer token", r.get("home", {}).get("status") == 200
     and "days_remaining" in (r["home"].get("subscription") or {})),
    ("server list with the bearer token", r.get("servers", {}).get("status") == 200
     and r["servers"].get("count", 0) >= 3),
    ("a profile from the profile host", r.get("profile", {}).get("status") == 200
     and r["profile"].get("remote") is True),
]
for name, ok in checks:
    print(("ok   " if ok else "FAIL ") + name)
sys.exit(0 if all(ok for _, ok in checks) and "error" not in r else 1)
PY
echo "PASS"
