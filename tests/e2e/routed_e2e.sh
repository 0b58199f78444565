#!/usr/bin/env bash
# The engine (its command-line harness, with the watcher) in a world where the
# client's gateway is a router, with two real OpenVPN servers past it and a
# host past them (e2e_make_routed_netns). "connected" is what the machine
# does, not what a line says:
#   switch:       a profile naming both servers; the first stops with
#                 explicit-exit-notify 2 (it sends its clients on), then, once
#                 connected to the second, the second goes silent until the
#                 client's ping-restart and handshake window have turned it
#                 back to the first: each time "connecting", then "connected"
#                 again, through a tunnel to the server OpenVPN turned to;
#   local_routes: connected, the router's network adds four /2 routes on the
#                 client (as a DHCP option 121 does): the status leaves
#                 "connected" and the log says why, with no rebuild; the routes
#                 gone, "connected" again;
#   impostor:     a server at the server's address with a self-signed
#                 certificate named "Initialization Sequence Completed": never
#                 "connected", the connect watchdog ends the attempt.
# Usage: routed_e2e.sh <path to qvpn-engine-cli> switch|local_routes|impostor
# Exit 77: cannot run here.
set -euo pipefail

CLI="${1:?usage: routed_e2e.sh <path to qvpn-engine-cli> switch|local_routes|impostor}"
MODE="${2:?mode}"
case "$MODE" in
  switch) SUBNET=60 ;;
  local_routes) SUBNET=64 ;;
  impostor) SUBNET=68 ;;
  *) echo "unknown mode $MODE" >&2; exit 2 ;;
esac
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/lib/e2e_lib.sh"
source "$HERE/lib/cli_lib.sh"
source "$HERE/lib/watcher_lib.sh"

e2e_require
command -v nft >/dev/null 2>&1 || { echo "SKIP: program nft is missing" >&2; exit 77; }
CLI="$(e2e_resolve_cli "$CLI")"

q() { printf '"%s"' "$1"; }
count_after() { tail -n +"$(($1 + 1))" "$E2E_EVENTS" | grep -cF -- "$2" || true; }

e2e_init
e2e_install_traps 220
e2e_make_pki
e2e_make_routed_netns "$SUBNET"
e2e_start_probe_listener

NET1="198.19.$SUBNET.0"
NET2="198.19.$((SUBNET + 1)).0"
tunnel_server() { echo "${1%.0}.1"; }  # a tunnel network's server address

# The client's route to $1 goes by a tun device (or, with $2 = physical, by the link).
route_dev_of() { ip -n "$E2E_NS_CLIENT" route get "$1" 2>/dev/null | sed -n 's/.* dev \([^ ]*\).*/\1/p' | head -n 1; }

connect_profile() {  # $1 profile; prints the line of "connected"
  local m
  m=$(e2e_events_mark)
  e2e_cli_send "connect $1 $E2E_USER $E2E_PASSWORD"
  e2e_wait_event_after "$m" "cli connect-result ok" 30 >/dev/null || dump_and_exit "connect failed"
  e2e_wait_event_after "$m" "vpn-status $(q connected)" 60 || dump_and_exit "never connected"
}

finish() {
  e2e_cli_send disconnect
  e2e_wait_session_ended 20 || fail "the session did not end"
  e2e_stop_cli
  [ "$E2E_CLI_RC" = 0 ] || { fail "harness exit code $E2E_CLI_RC"; cat "$E2E_WORK/cli.stderr" >&2; }
  [ "$FAILS" -eq 0 ] || dump_and_exit "$FAILS check(s) failed"
}

scenario_switch() {
  local s1 s2 m n
  # Both ping every second and have clients restart after 5 s of silence.
  e2e_start_server "$E2E_WORK/server1" "$E2E_OVPN_PORT" "$NET1" "" \
    "keepalive 1 5"$'\n'"explicit-exit-notify 2"
  s1=${E2E_PIDS[-1]}
  E2E_SERVER_IP="$E2E_SERVER2_IP" e2e_start_server "$E2E_WORK/server2" "$E2E_OVPN_PORT" "$NET2" "" \
    "keepalive 1 5"
  s2=${E2E_PIDS[-1]}
  # A handshake window shorter than OpenVPN's 60 s, so that turning away from
  # a silent server takes seconds.
  E2E_PROFILE_REMOTES="remote $E2E_SERVER_IP $E2E_OVPN_PORT"$'\n'"remote $E2E_SERVER2_IP $E2E_OVPN_PORT"$'\n'"hand-window 8"
  e2e_write_client_profile "$E2E_WORK/two.ovpn"
  unset E2E_PROFILE_REMOTES
  wn_start_cli "$CLI"

  e2e_log "connect to the profile naming both servers"
  n=$(connect_profile "$E2E_WORK/two.ovpn")
  e2e_tunnel_carries_traffic "$(tunnel_server "$NET1")" || fail "no traffic through the tunnel to the first server"
  [ "$(route_dev_of "$E2E_SERVER2_IP")" = "$E2E_VETH_CLIENT" ] \
    || fail "the second server is routed by $(route_dev_of "$E2E_SERVER2_IP"), not by the physical link"

  e2e_log "the first server stops and sends its clients on (explicit-exit-notify 2)"
  m=$(e2e_events_mark)
  e2e_kill_pid "$s1"
  expect_after "$m" "vpn-status $(q connecting)" 15
  n=$(e2e_wait_event_after "$m" "vpn-status $(q connected)" 60) \
    || dump_and_exit "never connected to the second server"
  [ "$(count_after "$m" "Quelmar VPN is rebuilding")" = 0 ] || fail "the engine rebuilt instead of OpenVPN's own restart"
  e2e_tunnel_carries_traffic "$(tunnel_server "$NET2")" || fail "no traffic through the tunnel to the second server"

  e2e_log "the first server back; the second goes silent"
  e2e_start_server "$E2E_WORK/server1b" "$E2E_OVPN_PORT" "$NET1" "" "keepalive 1 5"
  wn_sleep_until_after "$n" 3000
  m=$(e2e_events_mark)
  ip netns exec "$E2E_NS_SERVER" nft -f - <<NFT
table inet qvpn_e2e_drop {
  chain in { type filter hook input priority 0; ip daddr $E2E_SERVER2_IP udp dport $E2E_OVPN_PORT drop; }
}
NFT
  expect_after "$m" "SIGUSR1[soft,ping-restart] received, process restarting" 20
  expect_after "$m" "vpn-status $(q connecting)" 20
  e2e_wait_event_after "$m" "vpn-status $(q connected)" 60 >/dev/null \
    || dump_and_exit "never connected to the first server after the second went silent"
  e2e_tunnel_carries_traffic "$(tunnel_server "$NET1")" || fail "no traffic through the tunnel to the first server again"
  : "$s2"
  finish
  echo "PASS: OpenVPN's own restart reached the other server, both ways"
}

scenario_local_routes() {
  local m n r
  e2e_start_server "$E2E_WORK/server" "$E2E_OVPN_PORT" "$NET1"
  e2e_write_client_profile
  wn_start_cli "$CLI"
  n=$(connect_profile "$E2E_PROFILE")
  # Past the watcher's 20 s window after connecting, so that a rebuild it
  # would start is not held back by it.
  wn_sleep_until_after "$n" 20500
  e2e_log "the local network adds four /2 routes"
  m=$(e2e_events_mark)
  for r in 0.0.0.0/2 64.0.0.0/2 128.0.0.0/2 192.0.0.0/2; do
    ip -n "$E2E_NS_CLIENT" route add "$r" via "$E2E_ROUTER_IP" dev "$E2E_VETH_CLIENT"
  done
  # Whichever address the check found first outside the tunnel.
  expect_after "$m" "[ui] Not connected: the kernel sends traffic for " 10
  tail -n +"$((m + 1))" "$E2E_EVENTS" | grep -F "[ui] Not connected: " \
    | grep -qE "for (64|160)\.0\.0\.1 by $E2E_VETH_CLIENT, not by tun" \
    || fail "the reason does not name the link the routes go by"
  expect_after "$m" "vpn-status $(q connecting)" 10
  sleep 5
  [ "$(count_after "$m" "vpn-status $(q connected)")" = 0 ] || fail "\"connected\" while the internet goes outside the tunnel"
  [ "$(count_after "$m" "vpn-status ")" = 1 ] || fail "more status events than one \"connecting\""
  [ "$(count_after "$m" "[ui] Not connected:")" = 1 ] || fail "the reason was not logged exactly once"
  [ "$(count_after "$m" "Quelmar VPN is rebuilding")" = 0 ] || fail "a rebuild, which cannot change the local routes"
  e2e_log "the local routes go"
  m=$(e2e_events_mark)
  for r in 0.0.0.0/2 64.0.0.0/2 128.0.0.0/2 192.0.0.0/2; do
    ip -n "$E2E_NS_CLIENT" route del "$r"
  done
  e2e_wait_event_after "$m" "vpn-status $(q connected)" 10 >/dev/null || fail "not \"connected\" again once the routes went"
  e2e_tunnel_carries_traffic "$(tunnel_server "$NET1")" || fail "no traffic through the tunnel"
  finish
  echo "PASS: routes of the local network take \"connected\" away, and say why"
}

scenario_impostor() {
  local d="$E2E_WORK/impostor" m
  mkdir -p "$d/tmp"
  install -m 0755 "$E2E_LIB_DIR/check_credentials.sh" "$d/check_credentials.sh"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$d/key.pem" -out "$d/cert.pem" -days 2 \
    -subj "/CN=Initialization Sequence Completed" >/dev/null 2>&1
  chmod 0600 "$d/key.pem"
  cat >"$d/server.conf" <<EOF
mode server
tls-server
dev tun
topology subnet
server $NET1 $E2E_VPN_MASK
proto udp
local $E2E_SERVER_IP
port $E2E_OVPN_PORT
ca $d/cert.pem
cert $d/cert.pem
key $d/key.pem
dh none
verify-client-cert none
script-security 2
auth-user-pass-verify $d/check_credentials.sh via-file
tmp-dir $d/tmp
disable-dco
verb 3
EOF
  ip netns exec "$E2E_NS_SERVER" "$(e2e_which openvpn)" --config "$d/server.conf" >"$d/server.log" 2>&1 </dev/null &
  e2e_track_pid $!
  e2e_wait_file_line "$d/server.log" "Initialization Sequence Completed" 20 || { cat "$d/server.log" >&2; dump_and_exit "the impostor did not start"; }
  # The real server's CA inline and no tls-crypt key: the impostor gets as
  # far as its certificate.
  E2E_PROFILE_TLS_CRYPT=0 e2e_write_client_profile "$E2E_WORK/plain.ovpn"
  E2E_CONNECT_TIMEOUT_MS=8000 wn_start_cli "$CLI"
  m=$(e2e_events_mark)
  e2e_cli_send "connect $E2E_WORK/plain.ovpn $E2E_USER $E2E_PASSWORD"
  e2e_wait_event_after "$m" "cli connect-result ok" 30 >/dev/null || dump_and_exit "connect failed"
  expect_after "$m" "CN=Initialization Sequence Completed" 15
  expect_after "$m" "[ui] Connect watchdog fired after 8000ms" 20
  expect_after "$m" "vpn-status $(q 'error: Connect timed out after 8000ms (no Initialization Sequence Completed).')" 15
  [ "$(count_after "$m" "vpn-status $(q connected)")" = 0 ] || fail "\"connected\" from an impostor's certificate name"
  [ "$(count_after "$m" "[ui] OpenVPN reports Initialization Sequence Completed")" = 0 ] || fail "the impostor's name taken for the success line"
  e2e_stop_cli
  [ "$FAILS" -eq 0 ] || dump_and_exit "$FAILS check(s) failed"
  echo "PASS: an impostor's certificate named like the success line is never \"connected\""
}

"scenario_$MODE"
