#!/usr/bin/env bash
# The engine against a real OpenVPN server: the server in one network
# namespace, the engine (through its command-line harness) in another, joined
# by a veth pair. Checks a good connect, a stop, and a refused password.
# Usage: openvpn_e2e.sh <path to qvpn-engine-cli>. Exit 77: cannot run here.
set -euo pipefail

CLI="${1:?usage: openvpn_e2e.sh <path to qvpn-engine-cli>}"
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/lib/e2e_lib.sh"
source "$HERE/lib/cli_lib.sh"

e2e_require
CLI="$(e2e_resolve_cli "$CLI")"

e2e_init
e2e_install_traps 210
e2e_setup_world
e2e_start_cli "$CLI"

q() { printf '"%s"' "$1"; }  # a status text as the harness prints it (JSON string)

# ---- 1. correct credentials: connecting, the session's lines, connected ----
e2e_log "connect with the right password"
m0=$(e2e_events_mark)
e2e_cli_send "connect $E2E_PROFILE $E2E_USER $E2E_PASSWORD"
e2e_wait_event_after "$m0" "cli connect-result" 30 >/dev/null || dump_and_exit "connect did not return"
e2e_wait_event_after "$m0" "cli connect-result ok" 1 >/dev/null || dump_and_exit "connect was refused"
e2e_wait_event_after "$m0" "vpn-status $(q connected)" 60 >/dev/null \
  || dump_and_exit "never connected"

expect_after "$m0" "vpn-status $(q connecting)"
expect_after "$N" "[ui] Connecting using config: $E2E_PROFILE"
expect_after "$N" "[ui] Starting OpenVPN (sid="
expect_after "$N" "[ui] Using config file: $E2E_PROFILE"
expect_after "$N" "[ui] OpenVPN binary: "
expect_after "$N" "Initialization Sequence Completed"
expect_after "$N" "[ui] OpenVPN reports Initialization Sequence Completed"
expect_after "$N" "vpn-status $(q connected)"

sid=$(tail -n +"$((m0 + 1))" "$E2E_EVENTS" | sed -n 's/.*\[ui\] Starting OpenVPN (sid=\([0-9]*\)).*/\1/p' | head -1)
[ -n "$sid" ] || dump_and_exit "no session id in the start line"
auth="$E2E_PRIVATE_DIR/auth-$sid.txt"
tuns=$(e2e_client_tun_devices)
[ -n "$tuns" ] || fail "no tun device in the client namespace while connected"
[ -f "$auth" ] || fail "credentials file $auth missing while connected"
if [ -f "$auth" ]; then
  mode=$(stat -c %a "$auth")
  [ "$mode" = 600 ] || fail "credentials file mode is $mode, not 600"
fi
e2e_tunnel_carries_traffic || fail "no TCP connection through the tunnel to $E2E_VPN_SERVER_IP"
e2e_log "connected: sid=$sid tun=$(echo $tuns)"

# ---- 2. disconnect: SIGTERM, session stopped, tun and credentials gone ----
e2e_log "disconnect"
m1=$(e2e_events_mark)
e2e_cli_send disconnect
e2e_wait_event_after "$m1" "cli disconnect-result ok" 30 >/dev/null || dump_and_exit "disconnect did not return"
expect_after "$m1" "[ui] Stop requested"
expect_after "$N" "[ui] Stop signal received, terminating OpenVPN..."
expect_after "$N" "[ui] Sending SIGTERM to OpenVPN pid="
expect_after "$N" "[ui] OpenVPN exited after SIGTERM (code="
expect_after "$N" "vpn-status $(q disconnected)"
expect_after "$N" "[ui] OpenVPN session stopped"
[ "$(tail -n +"$((m1 + 1))" "$E2E_EVENTS" | grep -cF 'did not exit after SIGTERM')" = 0 ] \
  || fail "OpenVPN needed SIGKILL"
tuns=$(e2e_client_tun_devices)
[ -z "$tuns" ] || fail "tun device(s) left in the client namespace: $tuns"
[ ! -e "$auth" ] || fail "credentials file $auth still exists after the stop"
left=$(ip netns pids "$E2E_NS_CLIENT" | grep -vx "$E2E_CLI_PID" || true)
[ -z "$left" ] || fail "processes left in the client namespace: $left"

# ---- 3. wrong password: the authentication error, then disconnected ----
e2e_log "connect with a wrong password"
m2=$(e2e_events_mark)
e2e_cli_send "connect $E2E_PROFILE $E2E_USER not the password"
e2e_wait_event_after "$m2" "cli connect-result ok" 30 >/dev/null || dump_and_exit "second connect failed to start"
err="vpn-status $(q 'error: OpenVPN authentication failed (AUTH_FAILED).')"
ne=$(e2e_wait_event_after "$m2" "$err" 90) || dump_and_exit "no authentication error"
expect_after "$ne" "vpn-status $(q disconnected)"
[ "$N" = "$((ne + 1))" ] || fail "\"disconnected\" does not follow the authentication error at once"
sid2=$(tail -n +"$((m2 + 1))" "$E2E_EVENTS" | sed -n 's/.*\[ui\] Starting OpenVPN (sid=\([0-9]*\)).*/\1/p' | head -1)
[ -n "$sid2" ] && [ "$sid2" != "$sid" ] || fail "the second session has no new id ($sid2)"
tail -n +"$((m2 + 1))" "$E2E_EVENTS" | grep -qF "[ui] Auth failed, stopping..." \
  || fail "no \"[ui] Auth failed, stopping...\" line"
e2e_wait_session_ended 20 || fail "the refused session did not end"
[ ! -e "$E2E_PRIVATE_DIR/auth-$sid2.txt" ] || fail "credentials file of the refused session left behind"
[ -z "$(e2e_client_tun_devices)" ] || fail "tun device left after the refused session"

# ---- the password never reaches an event, and the harness ends cleanly ----
grep -qF "$E2E_PASSWORD" "$E2E_EVENTS" && fail "the password appears in the events"
grep -qF "not the password" "$E2E_EVENTS" && fail "the wrong password appears in the events"
e2e_stop_cli
[ "$E2E_CLI_RC" = 0 ] || { fail "harness exit code $E2E_CLI_RC"; cat "$E2E_WORK/cli.stderr" >&2; }

if [ "$FAILS" -ne 0 ]; then
  dump_and_exit "$FAILS check(s) failed"
fi
echo "PASS: connect, stop and refused password against a real OpenVPN server"
