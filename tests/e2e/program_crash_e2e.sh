#!/usr/bin/env bash
# OpenVPN lives no longer than the program: the engine (through its
# command-line harness) connected with a real OpenVPN, then killed with
# SIGKILL, leaves no OpenVPN and no tun device behind; and an OpenVPN started
# as the engine starts it, left running from an earlier run, is ended when
# the program starts again, before its own connect.
# Usage: program_crash_e2e.sh <path to qvpn-engine-cli>. Exit 77: cannot run here.
set -euo pipefail

CLI="${1:?usage: program_crash_e2e.sh <path to qvpn-engine-cli>}"
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/lib/e2e_lib.sh"
source "$HERE/lib/cli_lib.sh"

e2e_require
CLI="$(e2e_resolve_cli "$CLI")"

e2e_init
e2e_install_traps 210
e2e_setup_world
e2e_start_cli "$CLI"

q() { printf '"%s"' "$1"; }

# True while process $1 exists and is no zombie.
alive() { [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }

# Waits (bounded) until process $1 is gone and the client namespace has no tun device.
gone_with_its_tunnel() {
  local i
  for ((i = 0; i < 100; i++)); do
    if ! alive "$1" && [ -z "$(e2e_client_tun_devices)" ]; then return 0; fi
    sleep 0.1
  done
  return 1
}

# ---- 1. connected, then the program is killed: OpenVPN goes with it ----
e2e_log "connect, then kill -9 the program"
m0=$(e2e_events_mark)
e2e_cli_send "connect $E2E_PROFILE $E2E_USER $E2E_PASSWORD"
e2e_wait_event_after "$m0" "vpn-status $(q connected)" 60 >/dev/null || dump_and_exit "never connected"
ovpn=$(ps -o pid= --ppid "$E2E_CLI_PID" | tr -d ' ' | head -n 1)
[ -n "$ovpn" ] || dump_and_exit "no OpenVPN under the harness"
[ -n "$(e2e_client_tun_devices)" ] || dump_and_exit "no tun device while connected"
kill -KILL "$E2E_CLI_PID"
wait "$E2E_CLI_PID" 2>/dev/null || true
exec {E2E_CLI_FD}>&-
E2E_CLI_FD=""
gone_with_its_tunnel "$ovpn" || fail "OpenVPN (pid $ovpn) or its tun device outlived the killed program"
left=$(ip netns pids "$E2E_NS_CLIENT" || true)
[ -z "$left" ] || fail "processes left in the client namespace: $left"

# ---- 2. an OpenVPN as the engine starts it, left from an earlier run ----
e2e_log "an OpenVPN left from an earlier run, then the program started again"
install -m 0600 "$E2E_PROFILE" "$E2E_PRIVATE_DIR/config-1.ovpn"
( umask 077; printf '%s\n%s\n' "$E2E_USER" "$E2E_PASSWORD" >"$E2E_PRIVATE_DIR/auth-1.txt" )
ip netns exec "$E2E_NS_CLIENT" setsid "$(e2e_which openvpn)" \
  --config "$E2E_PRIVATE_DIR/config-1.ovpn" --auth-user-pass "$E2E_PRIVATE_DIR/auth-1.txt" \
  --auth-nocache --redirect-gateway def1 --verb 3 --persist-tun --redirect-gateway ipv6 \
  >"$E2E_WORK/leftover.log" 2>&1 </dev/null &
e2e_track_pid $!
e2e_wait_file_line "$E2E_WORK/leftover.log" "Initialization Sequence Completed" 30 \
  || { cat "$E2E_WORK/leftover.log" >&2; dump_and_exit "the leftover OpenVPN did not connect"; }
old=$(ip netns pids "$E2E_NS_CLIENT" | head -n 1)
[ -n "$old" ] || dump_and_exit "no leftover OpenVPN in the client namespace"

rm -f "$E2E_WORK/cli.in"
e2e_start_cli "$CLI"
e2e_wait_event_after 0 "[ui] Ending OpenVPN pid=$old left running by an earlier run" 5 >/dev/null \
  || fail "the leftover OpenVPN (pid $old) was not ended at start"
e2e_wait_event_after 0 "[ui] OpenVPN pid=$old left by an earlier run has ended" 20 >/dev/null \
  || fail "the leftover OpenVPN (pid $old) did not end"
gone_with_its_tunnel "$old" || fail "the leftover OpenVPN (pid $old) or its tun device is still there"
[ ! -e "$E2E_PRIVATE_DIR/auth-1.txt" ] || fail "the leftover's credentials file is still there"

# ---- 3. the new run connects on its own, with one tunnel ----
m1=$(e2e_events_mark)
e2e_cli_send "connect $E2E_PROFILE $E2E_USER $E2E_PASSWORD"
e2e_wait_event_after "$m1" "vpn-status $(q connected)" 60 >/dev/null || dump_and_exit "never connected again"
tuns=$(e2e_client_tun_devices)
[ "$(printf '%s\n' "$tuns" | grep -c .)" = 1 ] || fail "tun devices while connected again: $tuns"
e2e_tunnel_carries_traffic || fail "no TCP connection through the new tunnel"
m2=$(e2e_events_mark)
e2e_cli_send disconnect
e2e_wait_event_after "$m2" "cli disconnect-result ok" 30 >/dev/null || dump_and_exit "disconnect did not return"
e2e_stop_cli
[ "$E2E_CLI_RC" = 0 ] || fail "harness exit code $E2E_CLI_RC"

if [ "$FAILS" -ne 0 ]; then
  dump_and_exit "$FAILS check(s) failed"
fi
echo "PASS: OpenVPN ends with the killed program, and a leftover one is ended at start"
