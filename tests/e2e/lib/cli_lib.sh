# Drives the engine's command-line harness inside the client namespace.
# Sourced after e2e_lib.sh, once e2e_setup_world has run.

# The harness binary $1 as an absolute path (it is started inside a
# namespace); ends the script when it is not an executable.
e2e_resolve_cli() {
  [ -x "$1" ] || { echo "FAIL: harness $1 is not an executable" >&2; exit 1; }
  echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
}

E2E_CLI_PID=""
E2E_CLI_FD=""
E2E_EVENTS=""

# $1: harness binary. Starts it in the client namespace with its private
# directory under the work directory; its events go to $E2E_EVENTS, and with
# $2 = "live" also to the terminal as they happen.
e2e_start_cli() {
  local cli="$1" mode="${2:-quiet}" ovpn fifo
  ovpn="$(e2e_which openvpn)"
  fifo="$E2E_WORK/cli.in"
  E2E_EVENTS="$E2E_WORK/events.log"
  E2E_PRIVATE_DIR="$E2E_WORK/client-tmp/quelmar-vpn-desktop"
  mkfifo -m 0600 "$fifo"
  : >"$E2E_EVENTS"
  ip netns exec "$E2E_NS_CLIENT" env TMPDIR="$E2E_WORK/client-tmp" \
    "$cli" --openvpn "$ovpn" --probe "$E2E_SERVER_IP:$E2E_PROBE_PORT" \
    --connect-timeout-ms "${E2E_CONNECT_TIMEOUT_MS:-30000}" \
    <"$fifo" >"$E2E_EVENTS" 2>"$E2E_WORK/cli.stderr" &
  E2E_CLI_PID=$!
  e2e_track_pid "$E2E_CLI_PID"
  exec {E2E_CLI_FD}>"$fifo"
  if [ "$mode" = live ]; then
    tail -n +1 -f --pid="$E2E_CLI_PID" "$E2E_EVENTS" &
    e2e_track_pid $!
  fi
  if ! e2e_wait_file_line "$E2E_EVENTS" "cli ready" 20; then
    e2e_log "the harness did not start"; cat "$E2E_WORK/cli.stderr" >&2; return 1
  fi
}

e2e_cli_send() { printf '%s\n' "$*" >&"$E2E_CLI_FD"; }

# Number of event lines so far: later searches can start after it.
e2e_events_mark() { wc -l <"$E2E_EVENTS"; }

# Waits until a line after line $1 of the events contains the fixed text $2,
# at most $3 seconds. Prints the line number of the first such line.
e2e_wait_event_after() {
  local from="$1" text="$2" limit="${3:-30}" i n
  for ((i = 0; i < limit * 10; i++)); do
    n=$(tail -n +"$((from + 1))" "$E2E_EVENTS" | grep -nF -m1 -- "$text" | cut -d: -f1 || true)
    if [ -n "$n" ]; then echo "$((from + n))"; return 0; fi
    sleep 0.1
  done
  return 1
}

# Polls the harness until no session is registered, at most $1 seconds.
e2e_wait_session_ended() {
  local limit="${1:-20}" i m last
  for ((i = 0; i < limit * 5; i++)); do
    m=$(e2e_events_mark)
    e2e_cli_send status
    e2e_wait_event_after "$m" "cli status " 5 >/dev/null || return 1
    last=$(tail -n +"$((m + 1))" "$E2E_EVENTS" | grep -F "cli status " | tail -n 1 || true)
    case "$last" in *" session=0") return 0 ;; esac
    sleep 0.2
  done
  return 1
}

# Ends the harness with "quit"; its exit code goes to E2E_CLI_RC.
E2E_CLI_RC=""
e2e_stop_cli() {
  local rc=0 i
  [ -n "$E2E_CLI_FD" ] || return 0
  e2e_cli_send quit || true
  exec {E2E_CLI_FD}>&-
  E2E_CLI_FD=""
  for ((i = 0; i < 300; i++)); do
    kill -0 "$E2E_CLI_PID" 2>/dev/null || break
    sleep 0.1
  done
  wait "$E2E_CLI_PID" || rc=$?
  E2E_CLI_RC="$rc"
}

# ---- checks shared by the test scripts ----
# The events as a reader wants them; watcher_lib.sh replaces this to drop its
# time stamps.
e2e_show_events() { cat "$E2E_EVENTS"; }

FAILS=0
fail() {
  echo "FAIL: $*" >&2
  FAILS=$((FAILS + 1))
}
dump_and_exit() {
  echo "FAIL: $*" >&2
  echo "---- harness events ----" >&2; e2e_show_events >&2 || true
  echo "---- harness stderr ----" >&2; cat "$E2E_WORK/cli.stderr" >&2 || true
  echo "---- server log (tail) ----" >&2; tail -n 30 "$E2E_WORK/server/server.log" >&2 || true
  exit 1
}
# A line containing $2 must follow line $1 of the events; N becomes its line
# number (or stays $1 when there is none, so later checks still run).
N=0
expect_after() {
  local n
  if n=$(e2e_wait_event_after "$1" "$2" "${3:-5}"); then N="$n"; else N="$1"; fail "no line containing: $2"; fi
}
