#!/usr/bin/env bash
# The real program's window in the provider's world, driven through WebKit's
# WebDriver: the world (stand-in, OpenVPN servers, namespaces) comes up, then
# the scenarios run inside the client namespace in a private session bus and
# an Xvfb display, each with a home and a keyring of its own. Screenshots and
# logs go to OUT/<scenario>/.
#   window_e2e.sh PROGRAM UI_SETTINGS OUT LIMIT_S SCENARIO...
# UI_SETTINGS: the build's ui-settings.txt; the scenarios need a page built
# against the world's stand-in. Needs root; exits 77 (skipped) without it.
# WINDOW_UPDATE_MATERIAL in the environment (even empty): the scenarios need
# the world to offer an update, signed with the update key of that folder,
# which the build must have compiled in (a demonstration build); skipped when
# it is empty or the build asks another endpoint for updates.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/../../provider/world_lib.sh"
program="$1" ui_settings="$2" out="$3" limit="$4"
world_require_built "$program"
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
if [ -n "${WINDOW_UPDATE_MATERIAL+set}" ]; then
  app_config="$(dirname "$ui_settings")/app.json"
  if [ -z "$WINDOW_UPDATE_MATERIAL" ] || ! grep -qF "\"$WORLD_UPDATE_ENDPOINT\"" "$app_config" 2>/dev/null; then
    echo "SKIP: this build is no demonstration build asking the world for updates; configure it with" \
         "-DQVPN_UPDATE_ENDPOINT=$WORLD_UPDATE_ENDPOINT -DQVPN_UPDATE_PUBLIC_KEY_FILE=DIR/update.pub" \
         "-DQVPN_CA_BUNDLE=DIR/ca.pem (scripts/run does)" >&2
    exit 77
  fi
  WORLD_UPDATE_MATERIAL="$WINDOW_UPDATE_MATERIAL"
  WORLD_PROGRAM="$program"
fi
e2e_require
world_install_traps "$limit"
world_up

rm -rf "$out"
source "$HERE/window_lib.sh"
window_run_scenarios "$program" "$out" "$@"
