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
. "$(cd "$(dirname "$0")" && pwd)/lib_gui.sh"

run_case() {  # name expected-stderr-line [host arguments...]
  local name="$1" want="$2"; shift 2
  local out="$base/$name"
  fresh_out "$out"
  echo "== $name"
  QVPN_GUI_OUT="$out" HOME="$out/home" XDG_CONFIG_HOME="$out/home/.config" TMPDIR="$out/tmp" \
    timeout -k 5 120 "${gui_session[@]}" "${to_stdout_txt[@]}" \
    "$host" --out "$out" --openvpn "$openvpn" "$@" >"$out/session.txt" 2>"$out/stderr.txt"
  local rc=$?
  fail() {
    echo "FAIL ($name): $*"
    [ -f "$out/report.json" ] && cat "$out/report.json"
    stderr_tail "$out"
    exit 1
  }
  [ -f "$out/report.json" ] || fail "no report (exit status $rc)"
  report_passed "$out/report.json" || fail "report"
  [ "$rc" -eq 0 ] || fail "Quit did not end the program with status 0 (status $rc)"
  echo "ok   Quit ended the program with status 0"
  check_one_stdout_line "$out"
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
