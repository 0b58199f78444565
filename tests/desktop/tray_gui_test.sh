#!/usr/bin/env bash
# The tray in a real GTK process: Xvfb inside a private D-Bus session with no
# tray host on it.
#   tray_gui_test.sh HOST FAKE_OPENVPN OUT_DIR
# Runs the tray test host twice: with the tray library (it loads, no host
# answers) and with a library name that cannot load. Each run clicks the menu,
# writes its report and clicks Quit; the script checks the report, exit status
# 0, exactly one line on standard output and exactly one tray line on standard
# error. ctest's TIMEOUT bounds the waits.
set -uo pipefail
host="$1"; openvpn="$2"; base="$3"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export NO_AT_BRIDGE=1 GTK_A11Y=none
unset DISPLAY WAYLAND_DISPLAY

run_case() {  # name expected-stderr-line [host arguments...]
  local name="$1" want="$2"; shift 2
  local out="$base/$name"
  rm -rf "$out"; mkdir -p "$out/home/.config" "$out/tmp"
  echo "== $name"
  QVPN_GUI_OUT="$out" HOME="$out/home" XDG_CONFIG_HOME="$out/home/.config" TMPDIR="$out/tmp" \
    timeout -k 5 120 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
    /bin/sh -c 'exec "$@" >"$QVPN_GUI_OUT/stdout.txt"' sh \
    "$host" --out "$out" --openvpn "$openvpn" "$@" >"$out/session.txt" 2>"$out/stderr.txt"
  local rc=$?
  fail() {
    echo "FAIL ($name): $*"
    [ -f "$out/report.json" ] && cat "$out/report.json"
    echo "--- stderr (tail)"; tail -n 40 "$out/stderr.txt"
    exit 1
  }
  [ -f "$out/report.json" ] || fail "no report (exit status $rc)"
  python3 - "$out/report.json" <<'PY' || fail "report"
import json, sys
r = json.load(open(sys.argv[1]))
for c in r["checks"]:
    print(("ok   " if c["ok"] else "FAIL ") + c["name"] + ("" if c["ok"] else "  -- " + c["detail"]))
print("%d checks" % len(r["checks"]))
sys.exit(0 if r["passed"] else 1)
PY
  [ "$rc" -eq 0 ] || fail "Quit did not end the program with status 0 (status $rc)"
  echo "ok   Quit ended the program with status 0"
  [ "$(wc -l <"$out/stdout.txt")" -eq 1 ] || fail "stdout has not exactly one line: $(cat "$out/stdout.txt")"
  [ "$(cat "$out/stdout.txt")" = "registered for autostart? false" ] || fail "stdout: $(cat "$out/stdout.txt")"
  echo "ok   standard output is the one autostart line"
  local n
  n=$(grep -c '^tray: ' "$out/stderr.txt")
  [ "$n" -eq 1 ] || fail "$n tray lines on stderr, want 1: $(grep '^tray: ' "$out/stderr.txt")"
  grep -q "^tray: $want" "$out/stderr.txt" || fail "the tray line is not \"$want...\": $(grep '^tray: ' "$out/stderr.txt")"
  echo "ok   one tray line on standard error: $(grep '^tray: ' "$out/stderr.txt")"
}

run_case no-host "no tray host is running"
run_case no-library "no tray library could be loaded" --tray-library libqvpn-does-not-exist.so.1
exit 0
