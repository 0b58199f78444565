# Sourced by the window tests of the desktop program (gui_test.sh,
# tray_gui_test.sh, tray_dbus_test.sh): the environment of a private GUI
# session, the session command, and the checks of a run's output. The checks
# call the sourcing script's own fail().

# No display, no accessibility bus, no leak report of the toolkit's caches.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/ubsan.supp"
export NO_AT_BRIDGE=1 GTK_A11Y=none
unset DISPLAY WAYLAND_DISPLAY

# Xvfb inside a private D-Bus session; the command follows.
gui_session=(dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24")
# Runs the command that follows with its standard output in
# $QVPN_GUI_OUT/stdout.txt, apart from what the session's daemons print.
to_stdout_txt=(/bin/sh -c 'exec "$@" >"$QVPN_GUI_OUT/stdout.txt"' sh)

# A fresh output directory with a home and a temporary directory in it.
fresh_out() {  # dir
  rm -rf "$1"; mkdir -p "$1/home/.config" "$1/tmp"
}

# Prints each check of a report (a JSON file of passed and checks) and
# succeeds if it passed with at least one check.
report_passed() {  # report.json
  python3 - "$1" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
for c in r["checks"]:
    print(("ok   " if c["ok"] else "FAIL ") + c["name"] + ("" if c["ok"] else "  -- " + c["detail"]))
print("%d checks" % len(r["checks"]))
sys.exit(0 if r["passed"] and r["checks"] else 1)
PY
}

# The program's standard output is exactly the one autostart line.
check_one_stdout_line() {  # dir
  [ "$(wc -l <"$1/stdout.txt")" -eq 1 ] || fail "stdout has not exactly one line: $(cat "$1/stdout.txt")"
  [ "$(cat "$1/stdout.txt")" = "registered for autostart? false" ] || fail "stdout: $(cat "$1/stdout.txt")"
}

stderr_tail() {  # dir
  echo "--- stderr (tail)"; tail -n 40 "$1/stderr.txt"
}
