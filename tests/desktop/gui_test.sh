#!/usr/bin/env bash
# The desktop program in a real window: Xvfb inside a private D-Bus session.
#   gui_test.sh HOST FAKE_OPENVPN OUT_DIR
# Starts the test host, waits for its report, checks it, checks that the
# process still runs after its window was closed and that it printed exactly
# one line on standard output, then ends it. ctest's TIMEOUT bounds the wait.
set -uo pipefail
host="$1"; openvpn="$2"; out="$3"
. "$(cd "$(dirname "$0")" && pwd)/lib_gui.sh"
fresh_out "$out"
export QVPN_GUI_OUT="$out"
export HOME="$out/home" XDG_CONFIG_HOME="$out/home/.config" TMPDIR="$out/tmp"

# The program's own standard output goes to stdout.txt; the session's daemons
# (the accessibility bus prints a line when it starts) write elsewhere.
"${gui_session[@]}" "${to_stdout_txt[@]}" \
  "$host" --out "$out" --openvpn "$openvpn" >"$out/session.txt" 2>"$out/stderr.txt" &
runner=$!

fail() {
  echo "FAIL: $*"
  [ -f "$out/report.json" ] && cat "$out/report.json"
  stderr_tail "$out"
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

report_passed "$out/report.json" || fail "report"

kill -0 "$pid" 2>/dev/null || fail "the process did not keep running after its window was closed"
check_one_stdout_line "$out"
[ -s "$out/screenshot.png" ] || fail "no screenshot"
echo "screenshot: $out/screenshot.png"

kill "$pid"; wait "$runner" 2>/dev/null
exit 0
