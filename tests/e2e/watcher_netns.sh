#!/usr/bin/env bash
# The network-health watcher over a real tunnel: the engine (its command-line
# harness with the watcher) in a client namespace, a real OpenVPN server in a
# server namespace, one veth pair between them.
#   1. the server end of the veth goes down for 5 s: carrier 0 on the client,
#      "Base network lost", "waiting_network" with the session left running;
#      back up: "Base network returned", a rebuild and "connected" again;
#   2. the default route deleted and restored (the link keeps its carrier):
#      nothing happens;
#   3. the default route moved to a second gateway more than 20 s after
#      connecting: "Base network changed", a rebuild and "connected" again;
#   4. the engine's process stopped for 16 s (SIGSTOP, SIGCONT) more than 20 s
#      after connecting: "System resume detected", a rebuild and "connected".
# Usage: watcher_netns.sh <path to qvpn-engine-cli> [network|resume|all]
#   network: 1 to 3; resume: 4 alone (its own world, so that the two can run
#   side by side); all (the default): everything in one world.
# Exit 77: cannot run here.
set -euo pipefail

CLI="${1:?usage: watcher_netns.sh <path to qvpn-engine-cli> [network|resume|all]}"
MODE="${2:-all}"
case "$MODE" in
  network) SUBNET=42 ;;
  resume) SUBNET=44 ;;
  all) SUBNET=45 ;;
  *) echo "unknown mode $MODE" >&2; exit 2 ;;
esac
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/lib/e2e_lib.sh"
source "$HERE/lib/cli_lib.sh"
source "$HERE/lib/watcher_lib.sh"

e2e_require
CLI="$(e2e_resolve_cli "$CLI")"

wn_use_subnets "$SUBNET"
e2e_init
e2e_install_traps 220
e2e_setup_world
wn_add_second_gateway
wn_start_cli "$CLI"

IF="$E2E_VETH_CLIENT"
GW_A="$E2E_SERVER_IP"
GW_B="$WN_GATEWAY_B"

# Lines after line $1 of the events containing $2.
count_after() { tail -n +"$(($1 + 1))" "$E2E_EVENTS" | grep -cF -- "$2" || true; }
q() { printf '"%s"' "$1"; }

# The rebuild that follows a reason line at $1: teardown, the wait for a
# stable internet on path label $2, one attempt, "connected". Sets C to the
# line of the new "connected".
C=0
expect_rebuild() {
  local from="$1" label="$2"
  expect_after "$from" "[ui] Quelmar VPN is rebuilding the connection on the current network."
  expect_after "$N" "vpn-status $(q waiting_network)"
  expect_after "$N" "[ui] OpenVPN session stopped" 15
  expect_after "$N" "[ui] Internet is stable on $label. Reconnecting VPN..." 30
  expect_after "$N" "[ui] Automatic reconnect attempt 1/3"
  expect_after "$N" "[ui] Automatic reconnect started." 20
  C=$(e2e_wait_event_after "$N" "vpn-status $(q connected)" 60) || dump_and_exit "not connected again after the rebuild"
  e2e_tunnel_carries_traffic || fail "no TCP connection through the rebuilt tunnel"
}

# ---- connect ----
e2e_log "connect (watcher running)"
C=$(wn_connect) || dump_and_exit "never connected"
e2e_tunnel_carries_traffic || fail "no TCP connection through the tunnel"

# 1 to 3; ends on gateway B.
scenario_network() {
  local m m_up t_down loss tuns left nw
  # ---- 1. carrier lost for 5 s and back ----
  # Past the 3 s grace after connecting, so that the loss counts.
  wn_sleep_until_after "$C" 3500
  e2e_log "carrier 0 on $IF for 5 s"
  m=$(e2e_events_mark)
  ip -n "$E2E_NS_SERVER" link set "$E2E_VETH_SERVER" down
  t_down=$(wn_now_us)
  loss="[ui] Base network lost on $IF via $GW_A. Waiting for it to return..."
  expect_after "$m" "$loss" 10
  expect_after "$N" "vpn-status $(q waiting_network)"
  tuns=$(e2e_client_tun_devices)
  [ -n "$tuns" ] || fail "the session was stopped by the loss (no tun device)"
  # Hold the loss for 5 s in all.
  left=$(( t_down + 5000000 - $(wn_now_us) ))
  [ "$left" -gt 0 ] && sleep "$(printf '%d.%06d' $((left / 1000000)) $((left % 1000000)))"
  [ "$(count_after "$m" "$loss")" = 1 ] || fail "the loss line was not logged exactly once"
  # While the loss lasts every tick reports the waiting status again.
  nw=$(count_after "$m" "vpn-status $(q waiting_network)")
  [ "$nw" -ge 2 ] || fail "waiting_network was reported $nw time(s) during a 5 s loss"
  [ "$(count_after "$m" "[ui] OpenVPN session stopped")" = 0 ] || fail "the session stopped during the loss"
  [ -n "$(e2e_client_tun_devices)" ] || fail "the session did not outlive the loss"
  e2e_log "carrier back"
  m_up=$(e2e_events_mark)
  ip -n "$E2E_NS_SERVER" link set "$E2E_VETH_SERVER" up
  expect_after "$m_up" "[ui] Base network returned on $IF via $GW_A. Rebuilding VPN." 10
  expect_rebuild "$N" "$IF via $GW_A"
  e2e_log "connected again after the carrier returned"

  # ---- 2. default route deleted and restored: the link is up, nothing to do ----
  # Past the 20 s window after connecting, so that a change would be acted on.
  wn_sleep_until_after "$C" 20500
  e2e_log "default route deleted for 2 s, then restored"
  m=$(e2e_events_mark)
  ip -n "$E2E_NS_CLIENT" route del default
  sleep 2
  wn_set_default_gateway "$GW_A"
  sleep 2
  [ "$(count_after "$m" "[ui] Base network")" = 0 ] || fail "a deleted and restored route was taken as a network change"
  [ "$(count_after "$m" "vpn-status")" = 0 ] || fail "the status changed when the route was deleted and restored"

  # ---- 3. default route moved to another gateway ----
  e2e_log "default route moved to $GW_B"
  m=$(e2e_events_mark)
  wn_set_default_gateway "$GW_B"
  expect_after "$m" "[ui] Base network changed from $IF via $GW_A to $IF via $GW_B. Rebuilding VPN." 10
  expect_rebuild "$N" "$IF via $GW_B"
  e2e_log "connected again on the new gateway"
  REBUILDS=$((REBUILDS + 2))
  GW_NOW="$GW_B"
}

# 4, on whichever gateway is in use.
scenario_resume() {
  local m
  # ---- 4. the engine's process held up for 16 s ----
  # The stop itself carries the time past the 20 s window.
  wn_sleep_until_after "$C" 6000
  e2e_log "SIGSTOP to the engine (pid $E2E_CLI_PID) for 16 s"
  m=$(e2e_events_mark)
  kill -STOP "$E2E_CLI_PID"
  sleep 16
  kill -CONT "$E2E_CLI_PID"
  expect_after "$m" "[ui] System resume detected. Rebuilding VPN on the current network." 10
  expect_rebuild "$N" "$IF via $GW_NOW"
  e2e_log "connected again after the resume"
  REBUILDS=$((REBUILDS + 1))
}

REBUILDS=0
GW_NOW="$GW_A"
case "$MODE" in
  network) scenario_network ;;
  resume) scenario_resume ;;
  all) scenario_network; scenario_resume ;;
esac

# ---- no attempt failed; disconnect and leave nothing behind ----
[ "$(count_after 0 "[ui] Automatic reconnect failed")" = 0 ] || fail "an automatic reconnect attempt failed"
[ "$(count_after 0 "[ui] Automatic reconnect started.")" = "$REBUILDS" ] || fail "not exactly $REBUILDS automatic reconnect(s)"
m=$(e2e_events_mark)
e2e_cli_send disconnect
e2e_wait_event_after "$m" "cli disconnect-result ok" 30 >/dev/null || dump_and_exit "disconnect did not return"
e2e_wait_session_ended 20 || fail "the session did not end after the disconnect"
[ -z "$(e2e_client_tun_devices)" ] || fail "tun device left after the disconnect"
e2e_stop_cli
[ "$E2E_CLI_RC" = 0 ] || fail "harness exit code $E2E_CLI_RC"

if [ "$FAILS" -ne 0 ]; then
  dump_and_exit "$FAILS check(s) failed"
fi
case "$MODE" in
  network) echo "PASS: carrier loss and return, route deleted and restored, gateway change, over a real tunnel" ;;
  resume) echo "PASS: resume after a 16 s stop, over a real tunnel" ;;
  *) echo "PASS: carrier loss and return, route deleted and restored, gateway change, resume, over a real tunnel" ;;
esac
