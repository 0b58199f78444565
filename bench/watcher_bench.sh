#!/usr/bin/env bash
# The network-health watcher over a real tunnel (a real OpenVPN server and the
# engine's harness in two network namespaces, as the end-to-end tests build
# them):
#   (a) the time from a default-route change to "connected" again, over RUNS
#       changes (the route alternates between two gateways), with its phases:
#       detection (the change -> "Base network changed"), teardown (->
#       "OpenVPN session stopped"), the wait for a stable internet (->
#       "Internet is stable on"), and the connect with its OpenVPN handshake
#       (-> "connected");
#   (b) the idle cost while connected: CPU seconds of the engine's process
#       over IDLE seconds, from /proc/<pid>/stat, as a share of one core.
# Each change comes 20.5 s after the last "connected", since changes sooner
# than 20 s after connecting are not acted on; RUNS=10 takes about 5 minutes.
#
#   bench/watcher_bench.sh [QVPN_ENGINE_CLI] [RUNS=10] [IDLE=60]
#
# Without a harness path, an optimised one is built in build/bench-watcher.
# Needs root and /dev/net/tun.
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
CLI="${1:-}"
RUNS="${2:-10}"
IDLE="${3:-60}"

if [ -z "$CLI" ]; then
  tree="$ROOT/build/bench-watcher"
  echo "== building the harness in $tree" >&2
  cmake -S "$ROOT" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVPN_SANITIZE=OFF \
    -DQVPN_BUILD_DESKTOP=OFF -DCMAKE_CXX_FLAGS=-Wno-mismatched-new-delete >/dev/null
  cmake --build "$tree" --target qvpn-engine-cli >/dev/null
  CLI="$tree/tests/e2e/qvpn-engine-cli"
fi

source "$ROOT/tests/e2e/lib/e2e_lib.sh"
source "$ROOT/tests/e2e/lib/cli_lib.sh"
source "$ROOT/tests/e2e/lib/watcher_lib.sh"

e2e_require
[ -x "$CLI" ] || { echo "harness $CLI is not an executable" >&2; exit 1; }
CLI="$(cd "$(dirname "$CLI")" && pwd)/$(basename "$CLI")"

wn_use_subnets 43
e2e_init
e2e_install_traps $((RUNS * 45 + IDLE + 120))
e2e_setup_world
wn_add_second_gateway
wn_start_cli "$CLI"

die() {
  echo "bench failed: $*" >&2
  echo "---- harness events (tail) ----" >&2; tail -n 40 "$E2E_EVENTS" | cut -d' ' -f2- >&2 || true
  exit 1
}

C=$(wn_connect) || die "never connected"
e2e_log "connected; $RUNS default-route changes follow, 20.5 s apart from each \"connected\""

DET=() TEAR=() WAIT=() HAND=() TOTAL=()
gw_now="$E2E_SERVER_IP"
for ((i = 1; i <= RUNS; i++)); do
  wn_sleep_until_after "$C" 20500
  if [ "$gw_now" = "$E2E_SERVER_IP" ]; then gw_next="$WN_GATEWAY_B"; else gw_next="$E2E_SERVER_IP"; fi
  m=$(e2e_events_mark)
  wn_set_default_gateway "$gw_next"
  t0=$(wn_now_us)
  n1=$(e2e_wait_event_after "$m" "[ui] Base network changed from" 10) || die "run $i: no change line"
  n2=$(e2e_wait_event_after "$n1" "[ui] OpenVPN session stopped" 20) || die "run $i: no teardown"
  n3=$(e2e_wait_event_after "$n2" "[ui] Internet is stable on" 30) || die "run $i: no stable internet"
  n4=$(e2e_wait_event_after "$n3" 'vpn-status "connected"' 60) || die "run $i: not connected again"
  s1=$(wn_stamp_of "$n1"); s2=$(wn_stamp_of "$n2"); s3=$(wn_stamp_of "$n3"); s4=$(wn_stamp_of "$n4")
  DET+=($(( (s1 - t0) / 1000 ))); TEAR+=($(( (s2 - s1) / 1000 )))
  WAIT+=($(( (s3 - s2) / 1000 ))); HAND+=($(( (s4 - s3) / 1000 ))); TOTAL+=($(( (s4 - t0) / 1000 )))
  printf '== run %2d/%d: detection %4d ms, teardown %4d ms, stable internet %4d ms, connect %4d ms, total %5d ms\n' \
    "$i" "$RUNS" "${DET[-1]}" "${TEAR[-1]}" "${WAIT[-1]}" "${HAND[-1]}" "${TOTAL[-1]}" >&2
  gw_now="$gw_next"
  C="$n4"
done

# (b) idle: connected, nothing changing; the watcher ticks every 500 ms.
wn_sleep_until_after "$C" 2000
[ -r "/proc/$E2E_CLI_PID/stat" ] || die "no engine process"
clk=$(getconf CLK_TCK)
# Fields after the command name: utime stime cutime cstime are 14-17 of stat.
cpu_ticks() { sed 's/^.*) //' "/proc/$E2E_CLI_PID/stat" | awk '{print $12, $13, $14, $15}'; }
read -r u0 s0 cu0 cs0 < <(cpu_ticks)
w0=$(wn_now_us)
m=$(e2e_events_mark)
e2e_log "measuring the idle cost for ${IDLE} s"
sleep "$IDLE"
read -r u1 s1 cu1 cs1 < <(cpu_ticks)
w1=$(wn_now_us)
[ "$(tail -n +"$((m + 1))" "$E2E_EVENTS" | grep -cF 'vpn-status' || true)" = 0 ] \
  || e2e_log "note: the status changed during the idle measurement"
e2e_cli_send disconnect
e2e_wait_event_after "$m" "cli disconnect-result ok" 30 >/dev/null || true
e2e_stop_cli

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print int((a[NR/2]+a[NR/2+1])/2)}'; }
minv() { printf '%s\n' "$@" | sort -n | head -1; }
maxv() { printf '%s\n' "$@" | sort -n | tail -1; }
row() {
  local name="$1"; shift
  printf '| %-52s | %8s | %6s | %6s |\n' "$name" "$(median "$@")" "$(minv "$@")" "$(maxv "$@")"
}

echo
echo "Rebuild after a default-route change, real OpenVPN tunnel, $RUNS runs (ms)"
printf '| %-52s | %8s | %6s | %6s |\n' "phase" "median" "min" "max"
printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..54})" "----------" "--------" "--------"
row 'detection: change -> "Base network changed"' "${DET[@]}"
row 'teardown: -> "OpenVPN session stopped"' "${TEAR[@]}"
row 'wait for stable internet: -> "Internet is stable on"' "${WAIT[@]}"
row 'connect + OpenVPN handshake: -> "connected"' "${HAND[@]}"
row 'total: change -> "connected"' "${TOTAL[@]}"

awk -v u="$((u1 - u0))" -v s="$((s1 - s0))" -v cu="$((cu1 - cu0))" -v cs="$((cs1 - cs0))" \
  -v clk="$clk" -v us="$((w1 - w0))" 'BEGIN {
  wall = us / 1e6; self = (u + s) / clk; kids = (cu + cs) / clk
  printf "\nIdle while connected, watcher ticking, over %.1f s of wall time\n", wall
  printf "| %-44s | %10s | %12s | %12s |\n", "process", "CPU s", "% of a core", "CPU s / hour"
  printf "|----------------------------------------------|------------|--------------|--------------|\n"
  printf "| %-44s | %10.2f | %12.3f | %12.1f |\n", "engine (user " u / clk " s, system " s / clk " s)", self, 100 * self / wall, 3600 * self / wall
  printf "| %-44s | %10.2f | %12.3f | %12.1f |\n", "its ended children (the ip route queries)", kids, 100 * kids / wall, 3600 * kids / wall
  printf "| %-44s | %10.2f | %12.3f | %12.1f |\n", "together", self + kids, 100 * (self + kids) / wall, 3600 * (self + kids) / wall
  printf "(about %d route queries, one per 500 ms tick: %.1f ms of CPU each, start-up of the ip program included)\n", wall / 0.5, 1000 * kids / (wall / 0.5)
}'
