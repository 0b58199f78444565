#!/usr/bin/env bash
# Nothing leaves outside the tunnel while the engine says "connected": the
# engine (its command-line harness, with the watcher) against real OpenVPN
# servers, with IPv6 on every link and a host behind the server
# (e2e_add_internet_host).
#   1. a server that gives the tunnel no IPv6: IPv4 to the host goes through
#      the tunnel, IPv6 to it fails;
#   2. that server's traffic dropped until the ping-restart it pushed fires,
#      then let through again: "connecting", then "connected" once more, the
#      tun device there all along, and the host never sees the client's link
#      address meanwhile;
#   3. a server that gives the tunnel IPv6: IPv6 to the host goes through it.
# Throughout, the listener on the client's physical link sees no packet bound
# for the host. Usage: tunnel_leak_e2e.sh <path to qvpn-engine-cli>.
# Exit 77: cannot run here.
set -euo pipefail

CLI="${1:?usage: tunnel_leak_e2e.sh <path to qvpn-engine-cli>}"
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/lib/e2e_lib.sh"
source "$HERE/lib/cli_lib.sh"
source "$HERE/lib/watcher_lib.sh"

e2e_require
for p in nft sysctl; do
  command -v "$p" >/dev/null 2>&1 || { echo "SKIP: program $p is missing" >&2; exit 77; }
done
CLI="$(e2e_resolve_cli "$CLI")"

q() { printf '"%s"' "$1"; }  # a status text as the harness prints it (JSON string)
# Lines of file $1 after line $2 that contain $3.
count_after() { tail -n +"$(($2 + 1))" "$1" | grep -cF -- "$3" || true; }
lines_of() { wc -l <"$1"; }

# Both servers ping every second and have their clients restart after 5 s of
# silence, so that a restart comes soon after the traffic stops.
KEEPALIVE="keepalive 1 5"
V6_PORT=1195
V6_NET="198.19.1.0"

e2e_init
e2e_install_traps 220
e2e_make_pki
e2e_make_netns
e2e_add_internet_host || dump_and_exit "the host behind the server did not start"
e2e_start_server "$E2E_WORK/server" "$E2E_OVPN_PORT" "$E2E_VPN_NET" "" "$KEEPALIVE"
e2e_start_server "$E2E_WORK/server6" "$V6_PORT" "$V6_NET" "" \
  "$KEEPALIVE"$'\n'"server-ipv6 $E2E_VPN_NET6"
e2e_start_probe_listener
e2e_write_client_profile "$E2E_WORK/client6.ovpn" "$V6_PORT"
PROFILE_V6="$E2E_PROFILE"
e2e_write_client_profile
PROFILE_V4="$E2E_PROFILE"

leaked_to_host() {  # the host saw the client's own link address after its line $1
  tail -n +"$(($1 + 1))" "$E2E_HOST_LOG" | grep -qxE "peer ($E2E_CLIENT_IP|$E2E_CLIENT_IP6)"
}
last_peer() { grep '^peer ' "$E2E_HOST_LOG" | tail -n 1 | cut -d' ' -f2; }

# ---- 0. without a tunnel both families reach the host on the physical path,
# and both listeners see it (so that their silence later means something) ----
e2e_client_reaches_host "$E2E_HOST_IP" || dump_and_exit "no IPv4 path to the host"
e2e_client_reaches_host "$E2E_HOST_IP6" || dump_and_exit "no IPv6 path to the host"
sleep 0.3
leaked_to_host 0 || dump_and_exit "the host does not log the client's link address"
[ "$(count_after "$E2E_PATH_LOG" 0 "seen $E2E_CLIENT_IP6 $E2E_HOST_IP6")" -gt 0 ] \
  || dump_and_exit "the listener on the physical link saw nothing of a direct connection"
[ "$(count_after "$E2E_PATH_LOG" 0 "seen $E2E_CLIENT_IP $E2E_HOST_IP")" -gt 0 ] \
  || dump_and_exit "the listener on the physical link saw nothing of a direct connection"
path0=$(lines_of "$E2E_PATH_LOG")
host0=$(lines_of "$E2E_HOST_LOG")

# With the network-health watcher on, as the program runs it.
wn_start_cli "$CLI"

connect_to() {  # $1: profile; prints the line of the "connected" event
  local m
  m=$(e2e_events_mark)
  e2e_cli_send "connect $1 $E2E_USER $E2E_PASSWORD"
  e2e_wait_event_after "$m" "cli connect-result ok" 30 >/dev/null || dump_and_exit "connect to $1 failed"
  e2e_wait_event_after "$m" "vpn-status $(q connected)" 60 || dump_and_exit "never connected with $1"
}

# ---- 1. a server without IPv6 ----
e2e_log "connect to the server that gives the tunnel no IPv6"
connect_to "$PROFILE_V4" >/dev/null
e2e_client_reaches_host "$E2E_HOST_IP" || fail "IPv4 to the host failed through the tunnel"
sleep 0.2
case "$(last_peer)" in
  198.19.0.*) ;;
  *) fail "IPv4 reached the host from $(last_peer), not from the tunnel" ;;
esac
if e2e_client_reaches_host "$E2E_HOST_IP6"; then
  sleep 0.2
  fail "IPv6 to the host was made with no IPv6 in the tunnel (the host saw $(last_peer))"
fi

# ---- 2. OpenVPN restarts by itself ----
e2e_log "dropping the server's traffic until the client's ping-restart fires"
loop_stop="$E2E_WORK/loop.stop"
loop_log="$E2E_WORK/loop.log"
(
  trap - EXIT INT TERM
  while [ ! -e "$loop_stop" ]; do
    [ -n "$(e2e_client_tun_devices)" ] || echo "no tun device"
    e2e_client_reaches_host "$E2E_HOST_IP" 1 && echo "reached over IPv4"
    e2e_client_reaches_host "$E2E_HOST_IP6" 1 && echo "reached over IPv6"
    sleep 0.2
  done
) >"$loop_log" 2>&1 </dev/null &
e2e_track_pid $!
m_drop=$(e2e_events_mark)
ip netns exec "$E2E_NS_SERVER" nft -f - <<NFT
table inet qvpn_e2e_drop {
  chain in { type filter hook input priority 0; udp dport $E2E_OVPN_PORT drop; }
  chain out { type filter hook output priority 0; udp sport $E2E_OVPN_PORT drop; }
}
NFT
n_connecting=$(e2e_wait_event_after "$m_drop" "vpn-status $(q connecting)" 30) \
  || dump_and_exit "no \"connecting\" after the server went silent"
expect_after "$m_drop" "SIGUSR1[soft,ping-restart] received, process restarting"
sleep 3  # the tunnel stays down a while: traffic meanwhile must wait, not leave
e2e_log "letting the server's traffic through again"
ip netns exec "$E2E_NS_SERVER" nft delete table inet qvpn_e2e_drop
n_back=$(e2e_wait_event_after "$n_connecting" "vpn-status $(q connected)" 60) \
  || dump_and_exit "never \"connected\" again after the restart"
touch "$loop_stop"
sleep 1.5

[ "$(count_after "$E2E_EVENTS" "$m_drop" "vpn-status ")" = 2 ] \
  || fail "other status events than one \"connecting\" and one \"connected\": $(tail -n +"$((m_drop + 1))" "$E2E_EVENTS" | grep -F 'vpn-status ' | tr '\n' ' ')"
[ "$n_connecting" -lt "$n_back" ] || fail "\"connected\" came before \"connecting\""
grep -qF "no tun device" "$loop_log" && fail "the tun device went away during the restart"
leaked_to_host "$host0" && fail "the host saw the client's link address during the restart"
e2e_client_reaches_host "$E2E_HOST_IP" || fail "IPv4 to the host failed after the restart"

# ---- 3. a server with IPv6 ----
e2e_log "connect to the server that gives the tunnel IPv6"
connect_to "$PROFILE_V6" >/dev/null
if e2e_client_reaches_host "$E2E_HOST_IP6"; then
  sleep 0.2
  case "$(last_peer)" in
    2001:db8:19:*) ;;
    *) fail "IPv6 reached the host from $(last_peer), not from the tunnel" ;;
  esac
else
  fail "IPv6 to the host failed with IPv6 in the tunnel"
fi

e2e_cli_send disconnect
e2e_wait_session_ended 20 || fail "the session did not end"
[ "$(count_after "$E2E_PATH_LOG" "$path0" "seen ")" = 0 ] \
  || fail "packets for the host on the client's physical link while connected: $(tail -n +"$((path0 + 1))" "$E2E_PATH_LOG" | sort | uniq -c | tr '\n' ' ')"
leaked_to_host "$host0" && fail "the host saw the client's link address while connected"
e2e_stop_cli
[ "$E2E_CLI_RC" = 0 ] || { fail "harness exit code $E2E_CLI_RC"; cat "$E2E_WORK/cli.stderr" >&2; }

if [ "$FAILS" -ne 0 ]; then
  echo "---- the host's peers ----" >&2; cat "$E2E_HOST_LOG" >&2
  echo "---- during the restart ----" >&2; sort "$loop_log" | uniq -c >&2 || true
  dump_and_exit "$FAILS check(s) failed"
fi
echo "PASS: no traffic outside the tunnel while connected, across an OpenVPN restart, with and without IPv6 in the tunnel"
