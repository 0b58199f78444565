#!/usr/bin/env bash
# Profiles that make OpenVPN run a script, against the real OpenVPN binary: a
# real server in one network namespace, the client side in another. For each
# way of writing the script directives, OpenVPN itself run on the profile
# (bypassing the engine, with the engine's own command line) runs the script
# and a marker file appears; the engine refuses the same profile before
# OpenVPN starts, and no marker appears. A profile with "daemon": OpenVPN
# itself forks away from whoever started it and keeps its tunnel; the engine
# refuses it before any OpenVPN starts, and none is left. A profile with
# "memstats FILE", an option outside the table of allowed ones: OpenVPN
# itself overwrites FILE; the engine refuses it by its line and FILE stays as
# it was.
# Usage: profile_refusal_e2e.sh <path to qvpn-engine-cli>. Exit 77: cannot run here.
set -euo pipefail

CLI="${1:?usage: profile_refusal_e2e.sh <path to qvpn-engine-cli>}"
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/lib/e2e_lib.sh"
source "$HERE/lib/cli_lib.sh"

e2e_require
CLI="$(e2e_resolve_cli "$CLI")"

e2e_init
e2e_install_traps 200
e2e_setup_world

MARKER="$E2E_WORK/marker"
SCRIPT="$E2E_WORK/mark.sh"
printf '#!/bin/sh\necho "$0 $*" >> "%s"\n' "$MARKER" >"$SCRIPT"
chmod 0755 "$SCRIPT"

# name | the lines added to the working client profile
VARIANTS=(
  "plain|script-security 2
up $SCRIPT"
  "setenv-opt|setenv opt script-security 2
setenv opt up $SCRIPT"
  "quoted|'script-security' 2
\"--up\" \"$SCRIPT\""
)

variant_profile() {  # $1: name, $2: extra lines; prints the profile path
  local out="$E2E_WORK/hostile-$1.ovpn"
  { cat "$E2E_PROFILE"; printf '%s\n' "$2"; } >"$out"
  chmod 0644 "$out"
  echo "$out"
}

# The options the engine passes after the profile and the credentials file.
ENGINE_OPTIONS=(--auth-nocache --redirect-gateway def1 --verb 3 --persist-tun --redirect-gateway ipv6)

# OpenVPN itself on the profile, with the engine's command line, in the
# client namespace: it must run the script (the marker appears).
marker_written() { [ -s "$MARKER" ]; }
control_run() {  # $1: profile
  local auth="$E2E_WORK/control-auth.txt"
  printf '%s\n%s\n' "$E2E_USER" "$E2E_PASSWORD" >"$auth"
  chmod 0600 "$auth"
  rm -f "$MARKER"
  e2e_run_openvpn_client "$E2E_WORK/control.log" 30 marker_written --config "$1" --auth-user-pass "$auth" \
    "${ENGINE_OPTIONS[@]}" || true
  # The engine's turn starts clean: no OpenVPN, no tun device.
  e2e_stop_openvpn_client
  if [ ! -s "$MARKER" ]; then
    echo "---- control OpenVPN log ----" >&2; tail -n 30 "$E2E_WORK/control.log" >&2
    return 1
  fi
  rm -f "$MARKER"
}

for v in "${VARIANTS[@]}"; do
  name="${v%%|*}"
  p=$(variant_profile "$name" "${v#*|}")
  e2e_log "control: OpenVPN runs the script of the $name profile"
  control_run "$p" || fail "OpenVPN did not run the script of the $name profile (control)"
done

# OpenVPN processes in the client namespace, one pid a line.
client_openvpn_pids() {
  local pid
  for pid in $(ip netns pids "$E2E_NS_CLIENT" 2>/dev/null); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = openvpn ] && echo "$pid"
  done
  return 0
}

DAEMON_PROFILE=$(variant_profile daemon "daemon")
e2e_log "control: OpenVPN detaches itself on the daemon profile and keeps its tunnel"
control_auth="$E2E_WORK/control-auth.txt"
printf '%s\n%s\n' "$E2E_USER" "$E2E_PASSWORD" >"$control_auth"
chmod 0600 "$control_auth"
ip netns exec "$E2E_NS_CLIENT" "$(e2e_which openvpn)" --config "$DAEMON_PROFILE" \
  --auth-user-pass "$control_auth" "${ENGINE_OPTIONS[@]}" \
  >"$E2E_WORK/control-daemon.log" 2>&1 </dev/null \
  || fail "OpenVPN did not start on the daemon profile (control)"
for ((i = 0; i < 200; i++)); do
  [ -n "$(e2e_client_tun_devices)" ] && break
  sleep 0.1
done
detached=$(client_openvpn_pids)
[ -n "$detached" ] || fail "no detached OpenVPN after the daemon profile (control)"
[ -n "$(e2e_client_tun_devices)" ] || fail "the detached OpenVPN made no tunnel (control)"
for pid in $detached; do e2e_track_pid "$pid"; e2e_kill_pid "$pid"; done
for ((i = 0; i < 50; i++)); do
  [ -n "$(e2e_client_tun_devices)" ] || break
  sleep 0.1
done

# OpenVPN itself overwrites the file memstats names.
VICTIM="$E2E_WORK/victim.txt"
VICTIM_TEXT="the user's own file"
MEMSTATS_PROFILE=$(variant_profile memstats "memstats $VICTIM")
victim_changed() { [ "$(cat "$VICTIM" 2>/dev/null)" != "$VICTIM_TEXT" ]; }
e2e_log "control: OpenVPN overwrites the file memstats names"
printf '%s' "$VICTIM_TEXT" >"$VICTIM"
e2e_run_openvpn_client "$E2E_WORK/control-memstats.log" 30 victim_changed --config "$MEMSTATS_PROFILE" \
  --auth-user-pass "$control_auth" "${ENGINE_OPTIONS[@]}" || true
e2e_stop_openvpn_client
victim_changed || { tail -n 30 "$E2E_WORK/control-memstats.log" >&2; fail "OpenVPN left the memstats file alone (control)"; }

e2e_start_cli "$CLI"
# The engine's answer to a connect with the profile $2 is the refusal $3, and
# no OpenVPN was started for it. $1: the profile's name in the messages.
expect_refused() {
  local m n got
  m=$(e2e_events_mark)
  e2e_cli_send "connect $2 $E2E_USER $E2E_PASSWORD"
  n=$(e2e_wait_event_after "$m" "cli connect-result" 30) || dump_and_exit "connect did not return"
  got=$(sed -n "${n}p" "$E2E_EVENTS")
  [ "$got" = "cli connect-result error $3" ] || fail "$1 profile: $got"
  tail -n +"$((m + 1))" "$E2E_EVENTS" | grep -qF "[ui] Starting OpenVPN" \
    && fail "$1 profile: OpenVPN was started"
  return 0
}
want='"Refusing OpenVPN profile: the directive \"up\" would run a program or load code."'
for v in "${VARIANTS[@]}"; do
  name="${v%%|*}"
  e2e_log "the engine refuses the $name profile"
  expect_refused "$name" "$E2E_WORK/hostile-$name.ovpn" "$want"
done
# An inline script block; OpenVPN 2.6 would refuse it too, the engine first.
p=$(variant_profile inline "<up>
#!/bin/sh
echo inline >> $MARKER
</up>")
expect_refused inline "$p" "$want"

e2e_log "the engine refuses the daemon profile before OpenVPN starts"
expect_refused daemon "$DAEMON_PROFILE" \
  '"Refusing OpenVPN profile: the directive \"daemon\" would take OpenVPN out of the program'"'"'s supervision."'

e2e_log "the engine refuses the memstats profile by its line before OpenVPN starts"
printf '%s' "$VICTIM_TEXT" >"$VICTIM"
expect_refused memstats "$MEMSTATS_PROFILE" \
  '"Refusing OpenVPN profile: the directive \"memstats\" on line '"$(($(wc -l <"$E2E_PROFILE") + 1))"' is not allowed."'
[ "$(cat "$VICTIM")" = "$VICTIM_TEXT" ] || fail "the memstats file was touched: $(od -c "$VICTIM" | head -3)"

sleep 1  # a script started anyway would have written by now
[ ! -e "$MARKER" ] || fail "a refused profile's script ran: $(cat "$MARKER")"
[ -z "$(e2e_client_tun_devices)" ] || fail "a tun device exists after the refusals"
[ -z "$(client_openvpn_pids)" ] || fail "an OpenVPN runs after the refusals: $(client_openvpn_pids)"
ls "$E2E_PRIVATE_DIR" 2>/dev/null | grep -q . && fail "files left in the private directory: $(ls "$E2E_PRIVATE_DIR")"
e2e_stop_cli
[ "$E2E_CLI_RC" = 0 ] || { fail "harness exit code $E2E_CLI_RC"; cat "$E2E_WORK/cli.stderr" >&2; }

if [ "$FAILS" -ne 0 ]; then
  dump_and_exit "$FAILS check(s) failed"
fi
echo "PASS: the real OpenVPN runs each profile's script, detaches on daemon and overwrites the memstats file; the engine refuses every one of them"
