#!/usr/bin/env bash
# The desktop program in a real window: Xvfb inside a private D-Bus session.
#   gui_test.sh HOST FAKE_OPENVPN OUT_DIR
# Starts the test host, waits for its report, checks it, checks that the
# process still runs after its window was closed and that it printed exactly
# one line on standard output, then ends it. ctest's TIMEOUT bounds the wait.
set -uo pipefail
host="$1"; openvpn="$2"; out="$3"
rm -rf "$out"; mkdir -p "$out/home/.config" "$out/tmp"
export QVPN_GUI_OUT="$out"
export HOME="$out/home" XDG_CONFIG_HOME="$out/home/.config" TMPDIR="$out/tmp"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export NO_AT_BRIDGE=1 GTK_A11Y=none
unset DISPLAY WAYLAND_DISPLAY

# The program's own standard output goes to stdout.txt; the session's daemons
# (the accessibility bus prints a line when it starts) write elsewhere.
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
  /bin/sh -c 'exec "$@" >"$QVPN_GUI_OUT/stdout.txt"' sh \
  "$host" --out "$out" --openvpn "$openvpn" >"$out/session.txt" 2>"$out/stderr.txt" &
runner=$!

fail() {
  echo "FAIL: $*"
  [ -f "$out/report.json" ] && cat "$out/report.json"
  echo "--- stderr (tail)"; tail -n 40 "$out/stderr.txt"
  [ -f "$out/pid" ] && kill "$(cat "$out/pid")" 2>/dev/null
  kill "$runner" 2>/dev/null; wait "$runner" 2>/dev/null
  exit 1
}

while [ ! -f "$out/report.json" ]; do
  kill -0 "$runner" 2>/dev/null || fail "the program ended before its report"
  sleep 0.2
done
pid=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$out/report.json")
echo "$pid" >"$out/pid"

python3 - "$out/report.json" <<'PY' || fail "report"
import json, sys
r = json.load(open(sys.argv[1]))
for c in r["checks"]:
    print(("ok   " if c["ok"] else "FAIL ") + c["name"] + ("" if c["ok"] else "  -- " + c["detail"]))
print("%d checks" % len(r["checks"]))
sys.exit(0 if r["passed"] else 1)
PY

kill -0 "$pid" 2>/dev/null || fail "the process did not keep running after its window was closed"
[ "$(wc -l <"$out/stdout.txt")" -eq 1 ] || fail "stdout has not exactly one line: $(cat "$out/stdout.txt")"
[ "$(cat "$out/stdout.txt")" = "registered for autostart? false" ] || fail "stdout: $(cat "$out/stdout.txt")"
[ -s "$out/screenshot.png" ] || fail "no screenshot"
echo "screenshot: $out/screenshot.png"

kill "$pid"; wait "$runner" 2>/dev/null
exit 0
