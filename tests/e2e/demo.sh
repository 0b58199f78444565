#!/usr/bin/env bash
# The engine demonstration: a local OpenVPN server in its own network
# namespace, and the engine, in a second namespace, connecting to it through
# its command-line harness. Prints every event as it happens: connects, holds
# the tunnel for a while, disconnects, and removes everything it made.
# Usage: demo.sh <build-dir> [hold-seconds]. Needs root.
set -euo pipefail

BUILD="${1:?usage: demo.sh <build-dir> [hold-seconds]}"
HOLD="${2:-10}"
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/lib/e2e_lib.sh"
source "$HERE/lib/cli_lib.sh"

CLI="$(cd "$BUILD" && pwd)/tests/e2e/qvpn-engine-cli"
[ -x "$CLI" ] || { echo "demo: harness not built: $CLI" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root (it makes network namespaces and a tun device); try: sudo $0 $*" >&2
  exit 1
fi
e2e_require

e2e_init
e2e_install_traps $((HOLD + 150))
e2e_setup_world
echo "== server ready at $E2E_SERVER_IP:$E2E_OVPN_PORT (namespace $E2E_NS_SERVER);" \
  "the engine runs in namespace $E2E_NS_CLIENT"
echo "== events as the engine sends them:"
e2e_start_cli "$CLI" live

m=$(e2e_events_mark)
e2e_cli_send "connect $E2E_PROFILE $E2E_USER $E2E_PASSWORD"
if ! e2e_wait_event_after "$m" 'vpn-status "connected"' 60 >/dev/null; then
  echo "== demo: the engine did not connect" >&2
  exit 1
fi
for dev in $(e2e_client_tun_devices); do
  echo "== connected: $dev $(ip -n "$E2E_NS_CLIENT" -o -4 addr show dev "$dev" | awk '{print $4}')"
done
echo "== the client namespace's routes now:"
ip -n "$E2E_NS_CLIENT" route | sed 's/^/   /'
if e2e_tunnel_carries_traffic; then
  echo "== a TCP connection through the tunnel to $E2E_VPN_SERVER_IP:$E2E_PROBE_PORT works"
else
  echo "== a TCP connection through the tunnel to $E2E_VPN_SERVER_IP:$E2E_PROBE_PORT failed" >&2
fi
echo "== holding the tunnel for ${HOLD}s"
sleep "$HOLD"
m=$(e2e_events_mark)
e2e_cli_send disconnect
e2e_wait_event_after "$m" "cli disconnect-result" 30 >/dev/null || echo "== demo: disconnect did not return" >&2
e2e_stop_cli
sleep 0.3  # let the live view print the last lines
echo "== done; cleaning up"
