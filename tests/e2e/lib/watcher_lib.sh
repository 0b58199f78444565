# Network-health watcher runs against a real OpenVPN server: shared by the
# watcher's end-to-end test and its benchmark. Sourced after e2e_lib.sh and
# cli_lib.sh, before e2e_setup_world.
#
# Differences from the plain end-to-end world:
# - the addresses move to their own /24s, so that a run of this next to the
#   other namespace tests never shares a subnet with them;
# - the server namespace has a second address on its veth, a second gateway
#   the client's default route can be moved to;
# - the harness runs with the watcher, and every line of its output is stamped
#   on arrival with the wall clock in microseconds ("<us> <line>"), so that a
#   script can measure how long each step took.

# $1: third octet of the underlay 198.18.<n>.0/24 and of the tunnel 198.19.<n>.0/24.
wn_use_subnets() {
  local n="$1"
  E2E_SERVER_IP="198.18.$n.1"
  E2E_CLIENT_IP="198.18.$n.2"
  WN_GATEWAY_B="198.18.$n.254"
  E2E_VPN_NET="198.19.$n.0"
  E2E_VPN_SERVER_IP="198.19.$n.1"
}

# The second gateway: another address of the server namespace on the same link.
wn_add_second_gateway() {
  ip -n "$E2E_NS_SERVER" addr add "$WN_GATEWAY_B/$E2E_PREFIX" dev "$E2E_VETH_SERVER"
}

# Moves the client's default route to gateway $1 (on the client veth).
wn_set_default_gateway() {
  ip -n "$E2E_NS_CLIENT" route replace default via "$1" dev "$E2E_VETH_CLIENT"
}

# Microseconds of the wall clock, as the event stamps use.
wn_now_us() { echo "${EPOCHREALTIME/./}"; }

# $1: harness binary; further arguments are passed on to it. Starts it in the
# client namespace with the watcher; sets what cli_lib.sh's functions use
# (E2E_CLI_PID is the harness itself, not a wrapper).
wn_start_cli() {
  local cli="$1" ovpn fifo_in fifo_out
  shift
  ovpn="$(e2e_which openvpn)"
  fifo_in="$E2E_WORK/cli.in"
  fifo_out="$E2E_WORK/cli.out"
  E2E_EVENTS="$E2E_WORK/events.log"
  E2E_PRIVATE_DIR="$E2E_WORK/client-tmp/quelmar-vpn-desktop"
  mkfifo -m 0600 "$fifo_in" "$fifo_out"
  : >"$E2E_EVENTS"
  # The stamping reader ends when the harness closes its output.
  (
    trap - EXIT INT TERM
    while IFS= read -r l; do printf '%s %s\n' "${EPOCHREALTIME/./}" "$l"; done
  ) <"$fifo_out" >"$E2E_EVENTS" 2>/dev/null &
  e2e_track_pid $!
  ip netns exec "$E2E_NS_CLIENT" env TMPDIR="$E2E_WORK/client-tmp" \
    "$cli" --openvpn "$ovpn" --probe "$E2E_SERVER_IP:$E2E_PROBE_PORT" \
    --connect-timeout-ms "${E2E_CONNECT_TIMEOUT_MS:-30000}" --watcher "$@" \
    <"$fifo_in" >"$fifo_out" 2>"$E2E_WORK/cli.stderr" &
  E2E_CLI_PID=$!
  e2e_track_pid "$E2E_CLI_PID"
  exec {E2E_CLI_FD}>"$fifo_in"
  if ! e2e_wait_file_line "$E2E_EVENTS" "cli ready" 20; then
    e2e_log "the harness did not start"; cat "$E2E_WORK/cli.stderr" >&2; return 1
  fi
}

# Stamp (microseconds) of event line $1.
wn_stamp_of() { sed -n "${1}p" "$E2E_EVENTS" | cut -d' ' -f1; }

# Connects with the test credentials and waits (bounded) for "connected";
# prints the line number of that event.
wn_connect() {
  local m n
  m=$(e2e_events_mark)
  e2e_cli_send "connect $E2E_PROFILE $E2E_USER $E2E_PASSWORD"
  e2e_wait_event_after "$m" "cli connect-result ok" 30 >/dev/null || return 1
  n=$(e2e_wait_event_after "$m" 'vpn-status "connected"' 60) || return 1
  echo "$n"
}

# Sleeps until at least $2 milliseconds have passed since event line $1 was stamped.
wn_sleep_until_after() {
  local since now left
  since=$(wn_stamp_of "$1")
  now=$(wn_now_us)
  left=$(( since + $2 * 1000 - now ))
  if [ "$left" -gt 0 ]; then sleep "$(printf '%d.%06d' $((left / 1000000)) $((left % 1000000)))"; fi
}

# Events carry an arrival time stamp in front; a reader wants them without.
e2e_show_events() { cut -d' ' -f2- "$E2E_EVENTS"; }
