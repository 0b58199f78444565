#!/usr/bin/env bash
# The update offer of the provider's world, without the window: the world
# makes its update material (CA, server certificate, update key) and a signed
# release, its stand-in serves them over HTTPS in the client namespace, and
# the program's updater (update_client: the updater add-on and the restart,
# set up as a demonstration build sets them) checks, downloads, verifies,
# installs over the world's AppImage and restarts through it. The material is
# made once and never half replaced. Then: the offer
# is withdrawn once downloaded, and the control socket offers it again and
# withdraws it. (Releases signed with another key are refused by the updater's
# own tests.)
#   update_e2e.sh UPDATE_CLIENT
# Needs root; exits 77 (skipped) without it.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
CLIENT="$1"
source "$HERE/world_lib.sh"
world_require_built "$CLIENT"

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok   $*"; }

e2e_require
world_install_traps 100
# The material outlives one world (a build tree keeps it): a folder of its own.
material="$(mktemp -d "${TMPDIR:-/tmp}/qvpn-update-material.XXXXXX")"
trap 'rm -rf -- "$material"; e2e_teardown' EXIT
world_make_update_material "$material"
# Made once: a second call keeps what is there.
before="$(cat "$material/update.pub" "$material/server.pem")"
world_make_update_material "$material"
[ "$(cat "$material/update.pub" "$material/server.pem")" = "$before" ] || fail "the material was made again"
[ ! -e "$material/ca.key" ] || fail "the CA's key was kept"
[ "$(stat -c %a "$material/update.key.pem")" = 600 ] || fail "the update key is readable by others"
# A folder with part of it (a key some build compiled in) is never replaced.
mkdir "$material/part"
cp "$material/update.pub" "$material/part/"
world_make_update_material "$material/part" 2>/dev/null && fail "part of the material was completed"
[ "$(ls "$material/part")" = update.pub ] && cmp -s "$material/update.pub" "$material/part/update.pub" ||
  fail "part of the material was changed"

# The program the world's AppImage runs: records how it was started.
program="$material/program"
ran="$material/program.log"
printf '#!/bin/sh\necho "program $* APPIMAGE=$APPIMAGE" >>%s\n' "$ran" >"$program"
chmod 0755 "$program"
WORLD_UPDATE_MATERIAL="$material"
WORLD_PROGRAM="$program"
world_up
world_describe
version="$(world_update_version)"

# The client stands in for the program the world's AppImage runs: it runs
# from an AppImage's root of its own.
client_root="$E2E_WORK/client-root"
client="$(world_appimage_root "$client_root" "$CLIENT")"
in_client() {
  ip netns exec "$E2E_NS_CLIENT" env APPIMAGE="$WORLD_APPIMAGE" APPDIR="$client_root" \
    no_proxy=127.0.0.1 NO_PROXY=127.0.0.1 "$@"
}
updater() {
  local op="$1"; shift
  in_client "$client" "$op" "$WORLD_UPDATE_ENDPOINT" "$material/update.pub" "$material/ca.pem" "$@"
}

e2e_log "checking, installing and restarting"
out="$(updater check 2>&1)" || true
[ "$out" = "ok null" ] || fail "offered before update on: $out"
world_ctl update on >/dev/null
out="$(updater install --restarted 2>&1)" || fail "the update: $out"
echo "$out"
echo "$out" | head -1 | grep -qF "\"version\":\"$version\"" || fail "not offered $version: $out"
echo "$out" | sed -n 2p | grep -qx 'ok null' || fail "not installed: $out"
cmp -s "$WORLD_APPIMAGE" "$WORLD_DIR/update/release" || fail "the AppImage is not the release"
[ "$(stat -c %a "$WORLD_APPIMAGE")" = 755 ] || fail "the installed AppImage is not 0755"
grep -qE "^release $version started as process [0-9]+: --restarted\$" "$WORLD_UPDATE_MARKER" ||
  fail "the restart did not run the installed release: $(cat "$WORLD_UPDATE_MARKER" 2>/dev/null)"
grep -qx "program --restarted APPIMAGE=$WORLD_APPIMAGE" "$ran" || fail "the release did not run the program"
ok "offered $version, verified, installed over the AppImage, restarted through it"

e2e_log "the offer once downloaded"
out="$(updater check 2>&1)" || fail "the check after the download: $out"
[ "$out" = "ok null" ] || fail "still offered after the download: $out"
world_ctl update | grep -q '"offered": false, "downloads": 1' || fail "the control socket: $(world_ctl update)"
world_ctl update on >/dev/null
out="$(updater check 2>&1)" || fail "the check after update on: $out"
echo "$out" | grep -qF "\"version\":\"$version\"" || fail "not offered again after update on: $out"
world_ctl update off >/dev/null
[ "$(updater check 2>&1)" = "ok null" ] || fail "offered after update off"
ok "withdrawn once downloaded; update on offers it again, update off withdraws it"

echo "PASS"
