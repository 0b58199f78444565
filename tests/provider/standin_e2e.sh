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

# Runs an OpenVPN client in the client namespace with the served profile and
# the credentials file $1 until it is connected or refused (at most $2 s);
# prints "connected" or "refused".
run_client() {
  local creds="$1" limit="$2" log pid i verdict=""
  log="$out/client-$(basename "$creds" .txt).log"
  : >"$log"
  ip netns exec "$E2E_NS_CLIENT" "$(e2e_which openvpn)" --config "$out/profile.ovpn" \
    --auth-user-pass "$creds" --auth-retry none --verb 3 >"$log" 2>&1 </dev/null &
  pid=$!
  e2e_track_pid "$pid"
  for ((i = 0; i < limit * 10; i++)); do
    if grep -qF "Initialization Sequence Completed" "$log"; then verdict=connected; break; fi
    if grep -qF "AUTH_FAILED" "$log"; then verdict=refused; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$verdict" = connected ]; then
    # The pushed default route takes the probe address through the tunnel,
    # and the server namespace answers it there.
    ip -n "$E2E_NS_CLIENT" route get "$WORLD_PROBE_HOST" | grep -q ' dev tun' ||
      verdict="connected without the pushed route"
    ip netns exec "$E2E_NS_CLIENT" timeout 5 bash -c \
      "exec 3<>/dev/tcp/$WORLD_PROBE_HOST/$WORLD_PROBE_PORT" 2>/dev/null ||
      verdict="connected without traffic"
  fi
  e2e_kill_pid "$pid"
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
