# Runs window scenarios in a world that is up (world_up of
# tests/provider/world_lib.sh): inside the client namespace, as root, in a
# private session bus and an Xvfb display. Sourced, not run.
#   window_run_scenarios PROGRAM OUT SCENARIO...
WINDOW_LIB_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

window_run_scenarios() {
  local program="$1" out="$2"
  shift 2
  mkdir -p "$out" "$E2E_WORK/client-tmp" "$E2E_WORK/bus"
  chmod 0700 "$E2E_WORK/bus"
  local bus_daemon
  bus_daemon="$(world_bus_daemon "$E2E_WORK/bus")"
  (
    source "$WINDOW_LIB_DIR/../../desktop/lib_gui.sh"
    # The session bus's socket in the run folder (dbus-run-session's options
    # go before its command).
    gui_session=("${gui_session[0]}" --dbus-daemon="$bus_daemon" "${gui_session[@]:1}")
    exec ip netns exec "$E2E_NS_CLIENT" env -u DISPLAY -u WAYLAND_DISPLAY \
      HOME="$E2E_WORK/home" TMPDIR="$E2E_WORK/client-tmp" PATH="$PATH:/usr/sbin:/sbin" \
      no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost PYTHONDONTWRITEBYTECODE=1 \
      WORLD_CTL="$WORLD_CTL" WORLD_LOG="$WORLD_LOG" WORLD_PROBE_ENDPOINT="$WORLD_PROBE_ENDPOINT" \
      WORLD_API_BASE_URL="$WORLD_API_BASE_URL" E2E_SERVER_IP="$E2E_SERVER_IP" \
      WORLD_GATEWAY_B="$WORLD_GATEWAY_B" WORLD_VETH_CLIENT="$E2E_VETH_CLIENT" \
      WORLD_NS_SERVER="$E2E_NS_SERVER" WORLD_VETH_SERVER="$E2E_VETH_SERVER" \
      WORLD_APPIMAGE="$WORLD_APPIMAGE" WORLD_UPDATE_MARKER="$WORLD_UPDATE_MARKER" \
      WORLD_SERVERS="$(printf '%s\n' "${WORLD_SERVERS[@]}")" \
      "${gui_session[@]}" "$(e2e_python)" -u "$WINDOW_LIB_DIR/scenarios.py" "$program" "$out" "$@"
  )
}
