#!/usr/bin/env bash
# The real program's window in the provider's world, driven through WebKit's
# WebDriver: the world (stand-in, OpenVPN servers, namespaces) comes up, then
# the scenarios run inside the client namespace in a private session bus and
# an Xvfb display, each with a home and a keyring of its own. Screenshots and
# logs go to OUT/<scenario>/.
#   window_e2e.sh PROGRAM UI_SETTINGS OUT LIMIT_S SCENARIO...
# UI_SETTINGS: the build's ui-settings.txt; the scenarios need a page built
# against the world's stand-in. Needs root; exits 77 (skipped) without it.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/../../provider/world_lib.sh"
program="$1" ui_settings="$2" out="$3" limit="$4"
shift 4

for p in xvfb-run dbus-run-session WebKitWebDriver gnome-keyring-daemon gdbus; do
  command -v "$p" >/dev/null || { echo "SKIP: program $p is missing" >&2; exit 77; }
done
if ! grep -qx "QVPN_API_BASE_URL=$WORLD_API_BASE_URL" "$ui_settings" ||
   ! grep -qx "QVPN_PROFILE_HOST=$WORLD_PROFILE_HOST" "$ui_settings"; then
  echo "SKIP: this build's page is not aimed at the world's stand-in; configure it with" \
       "-DQVPN_API_BASE_URL=$WORLD_API_BASE_URL -DQVPN_PROFILE_HOST=$WORLD_PROFILE_HOST" >&2
  exit 77
fi
e2e_require
world_install_traps "$limit"
world_up

rm -rf "$out"
mkdir -p "$out"
source "$HERE/../../desktop/lib_gui.sh"
rc=0
ip netns exec "$E2E_NS_CLIENT" env -u DISPLAY -u WAYLAND_DISPLAY \
  HOME="$E2E_WORK/home" TMPDIR="$E2E_WORK/client-tmp" PATH="$PATH:/usr/sbin:/sbin" \
  no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost PYTHONDONTWRITEBYTECODE=1 \
  WORLD_CTL="$WORLD_CTL" WORLD_LOG="$WORLD_LOG" WORLD_PROBE_ENDPOINT="$WORLD_PROBE_ENDPOINT" \
  WORLD_API_BASE_URL="$WORLD_API_BASE_URL" E2E_SERVER_IP="$E2E_SERVER_IP" \
  WORLD_GATEWAY_B="$WORLD_GATEWAY_B" WORLD_VETH_CLIENT="$E2E_VETH_CLIENT" \
  WORLD_NS_SERVER="$E2E_NS_SERVER" WORLD_VETH_SERVER="$E2E_VETH_SERVER" \
  "${gui_session[@]}" "$(e2e_python)" -u "$HERE/scenarios.py" "$program" "$out" "$@" || rc=$?
exit "$rc"
