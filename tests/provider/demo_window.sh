#!/usr/bin/env bash
# The window part of scripts/run, once the programs are built: the provider's
# world comes up, then, with a display, the program on it for the user to
# try; without one, the window tests' program under Xvfb driven through a
# registration, a connect and the update offer. Everything it started, both
# namespaces and its run folder go when it ends (Ctrl-C, or the program's
# end). The program runs with a home, a session bus and a keyring of its own
# in the run folder: the user's home, start-at-login entries and keyring are
# never touched.
#   demo_window.sh PROGRAM DRIVEN SHOTS MATERIAL [-- ARGS...]
# PROGRAM: what runs on a display (ARGS given to it); DRIVEN: the window
# tests' build of it, for a run without a display; SHOTS: where that run's
# screenshots and logs go; MATERIAL: the folder of the world's update
# material that the build compiled in (empty: no update offered). Needs root.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
source "$HERE/world_lib.sh"
program="$1" driven="$2" shots="$3" material="$4"
shift 4
[ "${1:-}" != "--" ] || shift

e2e_require
world_install_traps 0
display=0
[ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] || display=1
# The program runs through the world's AppImage, which the offered update
# replaces: on a display the program itself, else the window tests' build of
# it that the scenarios drive.
WORLD_UPDATE_MATERIAL="$material"
WORLD_PROGRAM="$program"
[ "$display" = 1 ] || WORLD_PROGRAM="$driven"
[ -x "$WORLD_PROGRAM" ] || { echo "demo: the program was not built: $WORLD_PROGRAM" >&2; exit 1; }
world_up
world_describe

if [ "$display" = 0 ]; then
  echo "== no display: the program under Xvfb, driven through a registration and a connect, then an update"
  echo "== printed as it happens: what the window shows (routes, the connection screen's states) and each"
  echo "   check; the engine's events and the program's own output go to $shots/<scenario>/program-N.log"
  source "$ROOT/tests/e2e/window/window_lib.sh"
  rm -rf "$shots"
  rc=0
  scenarios=(register_connect)
  [ -z "$WORLD_APPIMAGE" ] || scenarios+=(update_offer)
  window_run_scenarios "$driven" "$shots" "${scenarios[@]}" > >(world_quiet_bus) 2> >(world_quiet_bus >&2) &
  e2e_track_pid $!
  wait $! || rc=$?
  echo "== screenshots of the window:"
  ls "$shots"/*/*.png 2>/dev/null | sed 's/^/   /'
  echo "== the program's output, its engine events among it:"
  ls "$shots"/*/program-*.log 2>/dev/null | sed 's/^/   /'
  exit "$rc"
fi

# The user the program runs as: the one who ran sudo, else root. The
# program, its web process and its session's services get no capability:
# only the OpenVPN they start holds the right to make the tunnel device
# (world_program_openvpn).
uid=0 gid=0 program_as=()
if [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ]; then
  uid="$SUDO_UID" gid="${SUDO_GID:-$SUDO_UID}"
  program_as=(setpriv --reuid="$uid" --regid="$gid" --init-groups)
fi
world_check_run_mount
world_program_openvpn "$uid" "$gid"
# Checked before the program starts: else every connect fails with only
# OpenVPN's exit code in the window.
world_program_tun "$uid" "$gid"
tun_as=()
[ -z "$WORLD_TUN_NODE" ] || tun_as=(sh -c 'mount --bind "$0" /dev/net/tun && exec "$@"' "$WORLD_TUN_NODE")
# The display's socket and its cookie are the user's; everything the program
# writes goes into the run folder.
user_home="$(getent passwd "$uid" | cut -d: -f6)"
xauthority="${XAUTHORITY:-$user_home/.Xauthority}"
wayland="${WAYLAND_DISPLAY:-}"
case "$wayland" in
  "" | /*) ;;
  *) wayland="${XDG_RUNTIME_DIR:-/run/user/$uid}/$wayland" ;;
esac
home="$E2E_WORK/home" runtime="$E2E_WORK/runtime" tmp="$E2E_WORK/client-tmp"
mkdir -p "$home" "$runtime" "$tmp"
chmod 0700 "$home" "$runtime" "$tmp"
chown "$uid:$gid" "$home" "$runtime" "$tmp"
# The update is installed by the program, as that user.
[ -z "$WORLD_APPIMAGE" ] || chown -R "$uid:$gid" "$(dirname "$WORLD_APPIMAGE")"

# The stand-in's own announcements (registrations, password-reset codes) as
# they happen.
tail -n +1 -f --pid=$$ "$WORLD_LOG" | grep --line-buffered '^== ' &
e2e_track_pid $!
# OpenVPN's error lines, as they happen: the window shows only that a connect
# failed.
# (One filter after tail: a tail whose reader ends ends with it.)
tail -n +1 -f --pid=$$ "$WORLD_OPENVPN_LOG" | sed -Eun "/$WORLD_OPENVPN_ERRORS/s/^/== OpenVPN: /p" &
e2e_track_pid $!
# The update offer waits for the first sign-in: offered at once, its sheet
# would lie over the new account's number, and Install update would restart
# the program before the user saw it.
if [ -n "$WORLD_APPIMAGE" ]; then
  world_offer_update_after_sign_in &
  e2e_track_pid $!
fi

cat <<TRY
== the program runs with a home, a session bus and a keyring of its own in $E2E_WORK
==   (removed at the end): your home, your start-at-login entries and your keyring are not
==   touched. Its notices are printed here; its tray icon has no panel on that bus.
== what to try in the window:
==   Create an Account, then One-Click Register: the account number is printed above
==   pick a server (Change Location) and connect: a real OpenVPN tunnel in $E2E_NS_CLIENT
==     (a connect that fails: OpenVPN's error lines are printed here as they come)
==   Log In, Forgot Password?: the reset code is printed above as it is issued
==   days left of an account's subscription (ACCOUNT: its number or e-mail address;
==   0 or less: expired, the window refuses to connect and OpenVPN refuses the login):
==     $(world_ctl_hint days ACCOUNT 0)
==   the service rejecting the sign-in token once (the window signs out):
==     $(world_ctl_hint fail /dashboardcontroller/home 401 1)
==   the kill switch (Profile): its privileged helper is not part of this project, so
==   turning it on, the window says "Kill switch helper missing: /usr/libexec/quelmar-vpn/quelmar-vpn-helper"
==   and the switch stays off
TRY
if [ -n "$WORLD_APPIMAGE" ]; then
  cat <<TRY
==   the update offer, once you have signed in: on your next arrival at the connection
==   screen (back from Change Location, say) Install update installs the world's signed
==   release and restarts the program through it; offering it again: $(world_ctl_hint update on)
TRY
fi
echo "== starting the program in $E2E_NS_CLIENT; Ctrl-C ends it and the world"

# A clean environment: nothing of the user's session (its bus, its XDG
# folders) reaches the program. Requests to the stand-in on the loopback
# never go through a proxy. No accessibility bus: nothing reads it here.
run_env=(PATH="$WORLD_OPENVPN_BIN:$PATH:/usr/sbin:/sbin" LANG="${LANG:-C.UTF-8}" HOME="$home" USER="$(id -nu "$uid")"
         LOGNAME="$(id -nu "$uid")" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
         XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$runtime"
         TMPDIR="$tmp" DISPLAY="${DISPLAY:-}" WAYLAND_DISPLAY="$wayland" XAUTHORITY="$xauthority"
         APPIMAGE="$WORLD_APPIMAGE" NO_AT_BRIDGE=1 GTK_A11Y=none
         no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost PYTHONDONTWRITEBYTECODE=1)
# A sanitizer build's settings, as the tests give them, and the inspector
# port through which a test drives the window tests' build (the program
# itself lets no automation in).
for v in ASAN_OPTIONS UBSAN_OPTIONS WEBKIT_INSPECTOR_SERVER; do [ -z "${!v:-}" ] || run_env+=("$v=${!v}"); done
[ -n "$WORLD_APPIMAGE" ] || run_env+=(APPIMAGE=)
# The session bus listens in the program's runtime folder.
bus_daemon="$(world_bus_daemon "$runtime")"
start="${WORLD_APPIMAGE:-$program}"
ip netns exec "$E2E_NS_CLIENT" "${tun_as[@]}" "${program_as[@]}" env -i "${run_env[@]}" \
  dbus-run-session --dbus-daemon="$bus_daemon" -- \
  "$(e2e_python)" -u "$HERE/demo_session.py" "$home" "${WORLD_PROGRAM_RUNS:-$program}" -- "$start" "$@" \
  > >(world_quiet_bus) 2> >(world_quiet_bus >&2) &
e2e_track_pid $!
# The world lasts while the program runs, restarted ones included, and the
# run ends with the program's status: a program that could not start fails
# it. (Ctrl-C ends the run through the world's trap, with 130.)
rc=0
wait $! || rc=$?
exit "$rc"
