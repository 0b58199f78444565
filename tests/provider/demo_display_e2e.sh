#!/usr/bin/env bash
# scripts/run on a display (its demo_window.sh), run as a user would under an
# Xvfb display of the test's own, with sudo from an unprivileged user
# (nobody), on a machine whose /dev/net/tun is root's alone: a program that
# cannot open its display fails the run; the
# program comes up in the world with a home, a session bus and a keyring of
# its own in the run folder; through its window (demo_display_drive.py) a
# one-click registration's greeting is not covered by the update offer that
# the run arms meanwhile, a connect makes a real tunnel while only OpenVPN
# holds CAP_NET_ADMIN, the offer shows on the next arrival, and a login that
# OpenVPN's server refuses is printed; a window close leaves the run going;
# Ctrl-C (SIGINT to the run's process group, as the terminal sends it) ends
# it, and then nothing of the run is left: no namespace, no run folder, no
# process, and the user's home exactly as before (no start-at-login entry).
#   demo_display_e2e.sh PROGRAM MATERIAL
# PROGRAM: the window tests' build of the program (its probe endpoint is
# given on its command line); MATERIAL: the update material the build
# compiled in (empty: no update offered). Needs root; exits 77 (skipped)
# without it or without Xvfb.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
program="$1" material="${2:-}"
source "$HERE/world_lib.sh"
world_require_built "$program"

if [ "${DEMO_DISPLAY_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root (network namespaces, tun devices)" >&2; exit 77; }
  for p in xvfb-run dbus-run-session gnome-keyring-daemon gdbus setsid setcap unshare WebKitWebDriver; do
    command -v "$p" >/dev/null || { echo "SKIP: program $p is missing" >&2; exit 77; }
  done
  id -u nobody >/dev/null 2>&1 || { echo "SKIP: no user nobody to run the program as" >&2; exit 77; }
  # The program runs as another user than the display's owner, with no
  # cookie of its own: the test's display lets every local client in. In a
  # mount namespace of its own, where /dev/net/tun is root's alone.
  exec unshare --mount --propagation private env -u WAYLAND_DISPLAY DEMO_DISPLAY_INSIDE=1 \
    xvfb-run -a -s "-ac -screen 0 1280x1024x24" bash "$0" "$@"
fi

py="$(e2e_python)"
# A sanitizer build: the window tests' settings (no leak report of the
# toolkit's caches; the JavaScript engine's false vptr report).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$HERE/../desktop/ubsan.supp"
fail() { echo "FAIL: $*" >&2; [ -z "${log:-}" ] || { echo "--- the run's output:" >&2; cat "$log" >&2; }; exit 1; }
pass() { echo "ok   $*"; }

t="$(mktemp -d)"
log="$t/run.log"
# The test's namespaces in a /run/netns of its own; /dev/net/tun as a
# machine without udev's rule has it: root's, mode 0600.
mount -t tmpfs -o mode=0755 qvpn-demo-display /run/netns 2>/dev/null ||
  { mkdir -p /run/netns && mount -t tmpfs -o mode=0755 qvpn-demo-display /run/netns; }
mknod -m 0600 "$t/roots-tun" c 10 200
mount --bind "$t/roots-tun" /dev/net/tun
launcher=""
finish() {
  [ -z "$launcher" ] || { kill -TERM -- "-$launcher" 2>/dev/null || true; wait "$launcher" 2>/dev/null || true; }
  rm -rf -- "$t"
}
trap finish EXIT

# The user's home as the run finds it: a start-at-login folder and a keyring
# folder of the user's own, which must come out as they went in.
home="$t/user-home"
mkdir -p "$home/.config/autostart" "$home/.local/share/keyrings" "$home/.cache"
echo "[Desktop Entry]" >"$home/.config/autostart/users-own.desktop"
echo "the user's keyring" >"$home/.local/share/keyrings/login.keyring"
snapshot() { (cd "$home" && find . -printf '%p %y %s %m %T@\n' | sort); }
before="$(snapshot)"

# A display the program cannot open: the run ends with the program's failure,
# not 0, and takes its world with it.
nodisplay=93
while [ -e "/tmp/.X11-unix/X$nodisplay" ]; do nodisplay=$((nodisplay + 1)); done
DISPLAY=":$nodisplay" bash "$HERE/demo_window.sh" "$program" "$program" "$t/shots" "" \
  -- --probe "$WORLD_PROBE_ENDPOINT" >"$t/no-display.log" 2>&1 </dev/null &
failed_run=$!
rc=0
wait "$failed_run" || rc=$?
[ "$rc" != 0 ] || { cat "$t/no-display.log" >&2; fail "a run whose program cannot open its display exited 0"; }
[ -z "$(ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^qvpn-w[sc]-$failed_run\$")" ] ||
  fail "the failed run left its namespaces"
[ -z "$(ls -d "${TMPDIR:-/tmp}"/qvpn-e2e."$failed_run".* 2>/dev/null)" ] || fail "the failed run left its run folder"
pass "a run whose program cannot open its display fails with the program's status ($rc), its world gone"

# As the terminal starts it: a process group of its own, SIGINT not ignored;
# as sudo starts it for an unprivileged user. The window tests' build lets
# the test drive its window through this inspector port, in the run's own
# client namespace.
user_uid="$(id -u nobody)" user_gid="$(id -g nobody)"
inspector=47990
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  SUDO_UID="$user_uid" SUDO_GID="$user_gid" SUDO_USER=nobody WEBKIT_INSPECTOR_SERVER="127.0.0.1:$inspector" \
  setsid "$py" -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])' bash "$HERE/demo_window.sh" "$program" "$program" "$t/shots" "$material" \
  -- --probe "$WORLD_PROBE_ENDPOINT" >"$log" 2>&1 </dev/null &
launcher=$!
ns="qvpn-wc-$launcher"
e2e_wait_file_line "$log" "registered for autostart?" 120 || fail "the program did not come up"
run_folder="$(ls -d "${TMPDIR:-/tmp}"/qvpn-e2e."$launcher".* 2>/dev/null | head -n 1)"
[ -d "$run_folder" ] || fail "no run folder of the run ($launcher)"
grep -qF "the program runs with a home, a session bus and a keyring of its own in $run_folder" "$log" ||
  fail "the run does not say that the program has a home of its own"
pass "the program came up; the run says it has a home, a bus and a keyring of its own"
# With the machine's tun device root's alone (no udev rule), the run says so
# and gives OpenVPN a device node of the run's own.
grep -qF "/dev/net/tun (crw------- root:root) is not nobody's to open" "$log" ||
  fail "the run does not say that nobody cannot open /dev/net/tun"
pass "the run says that nobody cannot open /dev/net/tun and what it does instead"

exe="$(readlink -f "$program")"
# Run through the world's AppImage, the program is its link in that AppImage's root.
inside="$run_folder/app/root/usr/bin/$(basename "$exe")"
pid=""
for p in $(ip netns pids "$ns" 2>/dev/null); do
  case "$(readlink "/proc/$p/exe" 2>/dev/null)" in "$exe" | "$inside") pid="$p"; break ;; esac
done
[ -n "$pid" ] || fail "the program does not run in $ns"
# The session lasts while a program runs from where this one does: an
# update's restart runs it again from there.
waits_for=""
for p in $(ip netns pids "$ns" 2>/dev/null); do
  { mapfile -d '' args <"/proc/$p/cmdline"; } 2>/dev/null || continue
  for i in "${!args[@]}"; do
    [ "${args[$i]}" != "$HERE/demo_session.py" ] || waits_for="${args[$((i + 2))]:-}"
  done
done
[ "$waits_for" = "$(readlink "/proc/$pid/exe")" ] ||
  fail "the session waits for '$waits_for', not for what the program runs from ($(readlink "/proc/$pid/exe"))"
pass "the session waits for the program by the path it runs from"
environ() { tr '\0' '\n' <"/proc/$pid/environ" | sed -n "s/^$1=//p"; }
[ "$(environ HOME)" = "$run_folder/home" ] || fail "the program's HOME is $(environ HOME)"
[ "$(environ XDG_CONFIG_HOME)" = "$run_folder/home/.config" ] || fail "XDG_CONFIG_HOME $(environ XDG_CONFIG_HOME)"
bus="$(environ DBUS_SESSION_BUS_ADDRESS)"
[ -n "$bus" ] && [ "$bus" != "${DBUS_SESSION_BUS_ADDRESS:-}" ] || fail "the program's session bus: $bus"
# Its socket in the run folder: it goes with it, however the run ends.
case "$bus" in
  "unix:path=$run_folder/"*) ;;
  *) fail "the program's session bus listens outside the run folder: $bus" ;;
esac
pass "the program's home is the run's ($run_folder/home), its session bus its own, in the run folder"
# The page turns start-at-login on at every start: the entry lands in the
# run's home, pointing at the world's AppImage.
entry="$run_folder/home/.config/autostart/quelmar-vpn-desktop.desktop"
for _ in $(seq 300); do [ -s "$entry" ] && break; sleep 0.1; done
[ -s "$entry" ] || fail "the page's start-at-login entry is not in the run's home"
pass "the page's start-at-login entry went into the run's home: $(grep -m1 '^Exec=' "$entry")"
[ -n "$(ls -A "$run_folder/home/.local/share/keyrings" 2>/dev/null)" ] ||
  fail "no keyring of the run's own in $run_folder/home/.local/share/keyrings"
pass "the run's keyring lives in the run's home"

# The update offer waits for the first sign-in: nothing before it.
offered() {
  "$py" "$HERE/standin.py" ctl "$run_folder/provider/control.sock" update |
    "$py" -c 'import json, sys; print(json.load(sys.stdin)["offered"])'
}
[ -z "$material" ] || [ "$(offered)" = False ] || fail "the update is offered before anyone signed in"
# Through the window, as a person would use it.
ip netns exec "$ns" env WORLD_PROBE_ENDPOINT="$WORLD_PROBE_ENDPOINT" WORLD_API_BASE_URL="$WORLD_API_BASE_URL" \
  "$py" -u "$HERE/demo_display_drive.py" "$inspector" "$log" "$run_folder" "$t/shots-display" \
  "$([ -n "$material" ] && echo 1 || echo 0)" || fail "using the window (above)"
pass "registered, connected and refused through the window as nobody; only OpenVPN held CAP_NET_ADMIN"

# The window's close button: the program and the run go on.
"$py" - "$pid" <<PY || fail "closing the window"
import sys
sys.path.insert(0, "$HERE/../e2e/window")
from polling import wait_until
from xwindow import XWindow
w = XWindow(int(sys.argv[1]))
wait_until("the program's window", w.shown, timeout=30)
w.close()
w.end()
PY
sleep 3
kill -0 "$pid" 2>/dev/null || fail "a window close ended the program"
kill -0 "$launcher" 2>/dev/null || fail "a window close ended the run"
pass "after a window close the program and the world are still there"

# Ctrl-C.
kill -INT -- "-$launcher"
for _ in $(seq 600); do kill -0 "$launcher" 2>/dev/null || break; sleep 0.1; done
kill -0 "$launcher" 2>/dev/null && fail "the run did not end within 60 s of Ctrl-C"
rc=0
wait "$launcher" || rc=$?
launcher_was="$launcher"
launcher=""
[ "$rc" = 130 ] || fail "the run ended with $rc after Ctrl-C"
left="$(ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^qvpn-w[sc]-$launcher_was\$" || true)"
[ -z "$left" ] || fail "namespaces left: $left"
[ ! -e "$run_folder" ] || fail "the run folder is left: $run_folder"
# Killed by the clean-up, it may take a moment to be gone.
for _ in $(seq 100); do [ -d "/proc/$pid" ] || break; sleep 0.1; done
[ ! -d "/proc/$pid" ] || fail "the program is left: process $pid ($(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null))"
for p in $(ls /proc | grep -E '^[0-9]+$'); do
  ! { tr '\0' '\n' <"/proc/$p/environ"; } 2>/dev/null | grep -qxF "HOME=$run_folder/home" ||
    fail "a process of the run is left: $p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"
done
pass "Ctrl-C ended the run: no namespace, run folder or program left"
! grep -E "org\.a11y\.|SpiRegistry" "$log" || fail "the run printed the accessibility bus's lines"
pass "the accessibility bus's lines are not printed"
after="$(snapshot)"
[ "$before" = "$after" ] || fail "the user's home changed: $(diff <(echo "$before") <(echo "$after"))"
pass "the user's home is exactly as before (no start-at-login entry, the keyring untouched)"
echo "PASS"
