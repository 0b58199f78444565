#!/usr/bin/env bash
# The tray through D-Bus, as a desktop's tray shows it: a test
# StatusNotifierWatcher and host (tray_watcher.py) on a private session bus,
# the program under Xvfb. The program checks that closing its window hides it
# while the host shows the tray, and that the hidden window is mapped again,
# minimised, when the watcher leaves the bus and when the host unregisters;
# the watcher reads and clicks the exported menu, goes and comes back as the
# program's closes ask, and finally clicks Quit; the program must then end
# with status 0, having said nothing about a missing tray.
# With "refused" the watcher says a host is registered but refuses the
# program's icon: a close must then minimise the window as with no host, and
# the program quits by itself.
#   tray_dbus_test.sh HOST FAKE_OPENVPN OUT_DIR [refused]
set -uo pipefail
host="$1"; openvpn="$2"; out="$3"; mode="${4:-}"
watcher_args=() host_args=(--passive)
if [ "$mode" = refused ]; then watcher_args=(--refuse) host_args=(--refused); fi
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib_gui.sh"
fresh_out "$out"
export QVPN_GUI_OUT="$out" QVPN_WATCHER="$here/tray_watcher.py" QVPN_WATCHER_ARGS="${watcher_args[*]}"
export HOME="$out/home" XDG_CONFIG_HOME="$out/home/.config" TMPDIR="$out/tmp"

timeout -k 5 120 "${gui_session[@]}" /bin/sh -c '
  /usr/bin/python3 "$QVPN_WATCHER" "$QVPN_GUI_OUT" $QVPN_WATCHER_ARGS >"$QVPN_GUI_OUT/watcher.txt" 2>&1 &
  i=0; while [ ! -f "$QVPN_GUI_OUT/watcher-ready" ]; do
    i=$((i + 1)); [ $i -gt 200 ] && { echo "watcher did not start" >&2; exit 3; }; sleep 0.1; done
  "$@" >"$QVPN_GUI_OUT/stdout.txt"; rc=$?
  wait; exit $rc' sh \
  "$host" --out "$out" --openvpn "$openvpn" "${host_args[@]}" >"$out/session.txt" 2>"$out/stderr.txt"
rc=$?

fail() {
  echo "FAIL: $*"
  [ -f "$out/watcher.json" ] && cat "$out/watcher.json"
  echo "--- watcher"; cat "$out/watcher.txt" 2>/dev/null
  stderr_tail "$out"
  exit 1
}
[ -f "$out/watcher.json" ] || fail "the watcher wrote no result (status $rc)"
report_passed "$out/watcher.json" || fail "watcher checks"
[ -f "$out/report.json" ] || fail "the program wrote no report of its close checks (status $rc)"
report_passed "$out/report.json" || fail "the program's close checks"
[ "$rc" -eq 0 ] || fail "Quit did not end the program with status 0 (status $rc)"
echo "ok   Quit ended the program with status 0"
[ "$(cat "$out/stdout.txt")" = "registered for autostart? false" ] || fail "stdout: $(cat "$out/stdout.txt")"
echo "ok   standard output is the one autostart line"
! grep -q '^tray: ' "$out/stderr.txt" || fail "a tray line although a host runs: $(grep '^tray: ' "$out/stderr.txt")"
echo "ok   nothing said about the tray while a host runs"
exit 0
