#!/usr/bin/env bash
# The provider's world, tested over the wire: every endpoint of the stand-in
# over HTTP from the client namespace (standin_check.py), then a real OpenVPN
# client connecting to one of the world's servers with the credentials of a
# one-click registration, and refused with a wrong password and with the
# credentials of an account whose subscription ran out.
# Needs root; exits 77 (skipped) without it.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/world_lib.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }

e2e_require
world_install_traps 100
world_up
world_describe

py="$(e2e_python)"
out="$E2E_WORK/check"
mkdir -m 0700 "$out"
e2e_log "the stand-in's endpoints"
ip netns exec "$E2E_NS_CLIENT" "$py" "$HERE/standin_check.py" \
  "$WORLD_API_BASE_URL" "$WORLD_CTL" "$WORLD_LOG" "$out" || fail "stand-in checks"

client_connected() { grep -qF "Initialization Sequence Completed" "$1"; }
client_settled() { client_connected "$1" || grep -qF "AUTH_FAILED" "$1"; }

# Runs an OpenVPN client in the client namespace with the served profile and
# the credentials file $1 until it is connected or refused (at most $2 s);
# prints "connected" or "refused".
run_client() {
  local creds="$1" limit="$2" log verdict=""
  log="$out/client-$(basename "$creds" .txt).log"
  if e2e_run_openvpn_client "$log" "$limit" client_settled --config "$out/profile.ovpn" \
    --auth-user-pass "$creds" --auth-retry none --verb 3; then
    verdict=refused
    if client_connected "$log"; then
      verdict=connected
      # The pushed default route takes the probe address through the tunnel,
      # and the server namespace answers it there.
      e2e_tunnel_carries_traffic "$WORLD_PROBE_HOST" "$WORLD_PROBE_PORT" ||
        verdict="connected without the pushed route or without traffic"
    fi
  fi
  e2e_stop_openvpn_client
  [ -n "$verdict" ] || { tail -n 20 "$log" >&2; verdict="neither ($log)"; }
  echo "$verdict"
}

for row in "good.txt connected" "wrong.txt refused" "expired.txt refused"; do
  read -r creds want <<<"$row"
  e2e_log "OpenVPN client with $creds"
  got="$(run_client "$out/$creds" 20)"
  [ "$got" = "$want" ] || fail "OpenVPN client with $creds: $got, expected $want"
  echo "ok   OpenVPN client with $creds: $want"
done
echo "PASS"
